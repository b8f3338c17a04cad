// The choice of the Bluetooth central for a run: --simulate and its ZARVO_SIM settings.

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/system_executor.hpp>

#include "backend.hpp"
#include "ble/asio.hpp"
#include "sim_support.hpp"

namespace {

using namespace simtest;

// Sets ZARVO_SIM for one test and restores what was there.
class ZarvoSim {
  public:
    // A null value unsets the variable rather than setting it empty, so the cases can tell "unset"
    // apart from "". Any value already there is kept so the destructor can put it back.
    explicit ZarvoSim(const char* value) {
        if (const char* old = std::getenv("ZARVO_SIM")) old_ = old;
        if (value)
            ::setenv("ZARVO_SIM", value, 1);
        else
            ::unsetenv("ZARVO_SIM");
    }
    // Restoring in the destructor also puts the environment back when an ASSERT leaves the test
    // early, so later tests see the ZARVO_SIM they started with.
    ~ZarvoSim() {
        if (old_)
            ::setenv("ZARVO_SIM", old_->c_str(), 1);
        else
            ::unsetenv("ZARVO_SIM");
    }

  private:
    // Empty when ZARVO_SIM was unset at construction, which makes the destructor unset it again.
    std::optional<std::string> old_;
};

// A default command line that differs only in the simulate flag.
vizizaru::Cli simulated(bool on) {
    vizizaru::Cli cli;
    cli.simulate = on;
    return cli;
}

TEST(SimBackend, SimulateGivesTheWorldZarvoSimDescribes) {
    struct Case {
        const char* zarvo_sim;
        std::size_t adapters;
    };
    // An unset and an empty ZARVO_SIM both give the default world with one adapter, while
    // "adapter=absent" gives a world with no adapter.
    for (const Case& c : {Case{nullptr, 1}, Case{"", 1}, Case{"adapter=absent", 0}}) {
        ZarvoSim env(c.zarvo_sim);
        auto m = vizizaru::make_manager(simulated(true), asio::system_executor());
        ASSERT_TRUE(m) << m.error().display();
        run([&]() -> asio::awaitable<void> {
            auto adapters = take(co_await (*m)->adapters(), "adapters");
            EXPECT_EQ(adapters.size(), c.adapters) << (c.zarvo_sim ? c.zarvo_sim : "unset");
        });
    }
}

TEST(SimBackend, AMalformedZarvoSimIsAnInvalidErrorNamingTheSetting) {
    struct Case {
        const char* zarvo_sim;
        const char* names;
    };
    const Case cases[] = {
        {"ack=3,bogus", "unknown setting \"bogus\""},
        {"push-hz=lots", "bad setting \"push-hz=lots\""},
        {"report=/nonexistent-dir/r.json", "bad setting \"report=/nonexistent-dir/r.json\""},
    };
    for (const auto& c : cases) {
        ZarvoSim env(c.zarvo_sim);
        auto m = vizizaru::make_manager(simulated(true), asio::system_executor());
        ASSERT_FALSE(m) << c.zarvo_sim;
        EXPECT_EQ(m.error().kind(), zarvo::Error::Kind::Invalid);
        const auto text = m.error().display();
        // rfind from position 0 tests for a prefix, so the message must start with "ZARVO_SIM: "
        // and also contain the quoted setting that failed.
        EXPECT_EQ(text.rfind("ZARVO_SIM: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
    }
}

TEST(SimBackend, ZarvoSimIsReadOnlyWithSimulate) {
    ZarvoSim env("bogus");
    auto m = vizizaru::make_manager(simulated(false), asio::system_executor());
    // With simulate off the manager may still fail for another reason, but the error must not come
    // from parsing ZARVO_SIM.
    if (!m) {
        EXPECT_EQ(m.error().display().find("ZARVO_SIM"), std::string::npos);
    }
}

}  // namespace
