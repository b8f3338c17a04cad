// `vizizaru preset` against the simulated gimbal: a position saved in one run (a shell) is
// recalled by another (a one-shot command), through the presets file of the user's state folder.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "sim_report.hpp"
#include "sim_run.hpp"

namespace {

using e2e::SimOptions;
using e2e::SimRun;
using testing::HasSubstr;
using testing_support::TempDir;
using testing_support::Write;

// Saves a preset in one run and recalls it in others, sharing the presets file through
// XDG_STATE_HOME set to one TempDir. The first run is a --json shell fed commands that move, wait,
// save preset 7 as 'the door', and list; the saved event is found among its objects. Separate
// one-shot runs then send the preset as a single move frame with the saved angles, list it, and
// delete it, and a last goto fails. reported() being false shows that listing and the failed goto
// never touched the simulated gimbal.
TEST(PresetCommand, APositionSavedInTheShellIsRecalledByAnotherRun) {
    TempDir state;
    const std::vector<std::pair<std::string, std::string>> env{{"XDG_STATE_HOME", state.path()}};
    SimRun shell({"--json", "shell"},
                 SimOptions{.input = {Write{"move --pan -35 --tilt 8 --seconds 0.3\nwait 0.3\n"
                                            "preset set 7 'the door'\npreset list\n"}},
                            .env = env});
    ASSERT_EQ(shell.result.status, 0) << shell.result.err;
    const auto objects = shell.objects();
    const auto saved = std::find_if(objects.begin(), objects.end(), [](const auto& o) {
        return o.value("event", "") == "saved";
    });
    ASSERT_NE(saved, objects.end()) << shell.result.out;
    EXPECT_EQ(saved->at("preset").at("name"), "the door");
    EXPECT_NEAR(saved->at("preset").at("pan").get<double>(), -35, 0.5);

    SimRun recall({"preset", "goto", "7", "--seconds", "0.5"}, SimOptions{.env = env});
    ASSERT_EQ(recall.result.status, 0) << recall.result.err;
    ASSERT_EQ(recall.frames.size(), 1u);
    const auto angles = sim_report::decode_absolute(recall.frames[0].payload);
    EXPECT_NEAR(angles.pan, -35, 0.5);
    EXPECT_NEAR(angles.tilt, 8, 0.5);

    // Listing and forgetting need no gimbal at all.
    SimRun list({"preset", "list"}, SimOptions{.env = env});
    EXPECT_THAT(list.result.out, HasSubstr("7 (the door): pan -35"));
    EXPECT_FALSE(list.reported());
    SimRun forget({"preset", "delete", "7"}, SimOptions{.env = env});
    EXPECT_EQ(forget.result.status, 0);
    SimRun again({"preset", "goto", "7"}, SimOptions{.env = env});
    EXPECT_EQ(again.result.status, 1);
    EXPECT_THAT(again.result.err, HasSubstr("no preset 7"));
    EXPECT_FALSE(again.reported());
}

}  // namespace
