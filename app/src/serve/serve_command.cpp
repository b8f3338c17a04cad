// `vizizaru serve`: the session engine with network clients as its sources. It connects as the
// shell does, but a missing or lost gimbal does not end it: it keeps serving and keeps looking,
// so that a service started before the gimbal is switched on works.

#include "serve/serve_command.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connect.hpp"
#include "exit_status.hpp"
#include "output.hpp"
#include "platform/console.hpp"
#include "serve/access.hpp"
#include "serve/endpoint.hpp"
#include "serve/hub.hpp"
#include "serve/limits.hpp"
#include "serve/qr_text.hpp"
#include "serve/server.hpp"
#include "serve/visca_listener.hpp"
#include "session/engine.hpp"
#include "session/help.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Between two searches for a gimbal that is not there.
constexpr auto kSearchPause = 2s;

// What the command line asks, checked before anything is opened.
struct Plan {
    // Listen address, web root, tokens and allowed hosts and origins, all handed to
    // Server::listen.
    serve::ServerSettings server;
    serve::ViscaSettings visca;
    // Deadman, speed cap, limits and programs folder; plan_visca copies the speed cap into VISCA's
    // camera settings.
    serve::Rules rules;
    // Set only with --token-file; announce relies on it off a terminal, where plan refuses to go
    // on without it.
    std::optional<std::filesystem::path> token_file;
    // Whether load_or_create_token made the file on this run, so announce can say where the token
    // was written.
    bool token_created = false;
};

// The PTZ controllers' sockets and settings. Without authentication in their protocol, only
// loopback is open to anyone; another address needs an allow-list.
zarvo::expected<serve::ViscaSettings, std::string> plan_visca(const command::Serve& cmd,
                                                              const serve::Rules& rules) {
    // Each of the three options names its command-line value and the setting it fills; an option
    // not given leaves that setting at its default. The allow-list is only checked for being
    // non-empty here, and its ranges are parsed after the loop.
    serve::ViscaSettings visca;
    for (auto [option, given, at] :
         {std::tuple{"--visca", &cmd.visca, &visca.framed},
          std::tuple{"--visca-raw-udp", &cmd.visca_raw_udp, &visca.raw_udp},
          std::tuple{"--visca-raw-tcp", &cmd.visca_raw_tcp, &visca.raw_tcp}}) {
        if (!*given) continue;
        auto endpoint = serve::parse_endpoint(**given);
        if (!endpoint)
            return zarvo::unexpected(fmt::format("serve {}: {}", option, endpoint.error()));
        if (!endpoint->loopback() && cmd.visca_allow.empty())
            return zarvo::unexpected(fmt::format(
                "serve {} {}: VISCA has no authentication: beyond loopback, give --visca-allow "
                "CIDR for the controllers that may drive the gimbal",
                option, endpoint->text()));
        *at = *endpoint;
    }
    for (const auto& text : cmd.visca_allow) {
        auto range = serve::parse_cidr(text);
        if (!range) return zarvo::unexpected(fmt::format("serve --visca-allow: {}", range.error()));
        visca.allow.push_back(*range);
    }
    // NaN and infinities fail isfinite, so they are refused with the same out-of-range message.
    const auto number_in = [](double x, double low, double high) {
        return std::isfinite(x) && x >= low && x <= high;
    };
    if (!number_in(cmd.visca_units, 0.1, 1000))
        return zarvo::unexpected(fmt::format("serve --visca-units takes 0.1 to 1000, not {}",
                                             zarvo::fmt_num(cmd.visca_units)));
    if (!number_in(cmd.visca_top_speed, 1, zarvo::kAxisLimit))
        return zarvo::unexpected(
            fmt::format("serve --visca-top-speed takes 1 to {} degrees per second, not {}",
                        zarvo::fmt_num(zarvo::kAxisLimit), zarvo::fmt_num(cmd.visca_top_speed)));
    if (!number_in(cmd.visca_watchdog, 0.2, 60))
        return zarvo::unexpected(
            fmt::format("serve --visca-watchdog takes 0.2 to 60 seconds, not {}",
                        zarvo::fmt_num(cmd.visca_watchdog)));
    visca.camera.units_per_degree = cmd.visca_units;
    visca.camera.top_speed = cmd.visca_top_speed;
    // The same cap the network clients get, so a VISCA controller cannot drive faster than
    // --max-speed allows.
    visca.camera.max_speed = rules.max_speed;
    // Seconds as a double become steady_clock ticks, truncated toward zero: 0.5 gives 500 ms.
    visca.camera.watchdog = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(cmd.visca_watchdog));
    return visca;
}

zarvo::Result<Plan> plan(const command::Serve& cmd, bool terminal) {
    // Each check returns at its first failure as an invalid-input error, so no socket is opened
    // and no gimbal is looked for with a bad option.
    const auto invalid = [](std::string text) { return zarvo::fail(zarvo::Error::invalid(text)); };
    Plan plan;
    auto endpoint = serve::parse_endpoint(cmd.listen);
    if (!endpoint) return invalid(fmt::format("serve --listen: {}", endpoint.error()));
    plan.server.endpoint = *endpoint;
    // Written so that NaN fails too: any comparison with NaN is false, which is why isfinite is
    // needed. 0.25 becomes 250 ms below.
    if (!std::isfinite(cmd.deadman) || cmd.deadman < 0.1 || cmd.deadman > 2)
        return invalid(fmt::format("serve --deadman takes 0.1 to 2 seconds, not {}",
                                   zarvo::fmt_num(cmd.deadman)));
    plan.rules.deadman = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(cmd.deadman));
    if (cmd.max_speed) {
        if (!std::isfinite(*cmd.max_speed) || *cmd.max_speed <= 0)
            return invalid(fmt::format("serve --max-speed takes a positive number of degrees per "
                                       "second, not {}",
                                       zarvo::fmt_num(*cmd.max_speed)));
        plan.rules.max_speed = *cmd.max_speed;
    }
    if (cmd.limits) {
        auto limits = serve::parse_limits(*cmd.limits);
        if (!limits) return invalid(fmt::format("serve --limits: {}", limits.error()));
        plan.rules.limits = *limits;
    }
    std::error_code error;
    for (auto [option, folder] : {std::pair{"--programs", &cmd.programs},
                                  std::pair{"--web-root", &cmd.web_root}}) {
        // With the error_code form, a missing or unreadable path counts as not a folder instead of
        // throwing.
        if (*folder && !std::filesystem::is_directory(**folder, error))
            return invalid(fmt::format("serve {}: {} is not a folder", option, (*folder)->string()));
    }
    plan.rules.programs = cmd.programs;
    plan.server.web_root = cmd.web_root;
    for (const auto& origin : cmd.allow_origins) {
        // Only the scheme prefix is checked here.
        if (!origin.starts_with("http://") && !origin.starts_with("https://"))
            return invalid(fmt::format(
                "serve --allow-origin takes an origin as a browser sends it (https://name or "
                "https://name:port), not '{}'",
                origin));
    }
    auto visca = plan_visca(cmd, plan.rules);
    if (!visca) return invalid(visca.error());
    plan.visca = std::move(*visca);
    plan.server.allow_hosts = cmd.allow_hosts;
    plan.server.allow_origins = cmd.allow_origins;

    // Three ways to get the operator's token: kept in a file (read, or made and written), refused
    // off a terminal without a file since a fresh token could then be shown nowhere, or fresh for
    // this run and shown only on the terminal.
    if (cmd.token_file) {
        auto kept = serve::load_or_create_token(*cmd.token_file);
        if (!kept) return invalid(kept.error());
        plan.server.token = kept->token;
        plan.token_file = cmd.token_file;
        plan.token_created = kept->created;
    } else if (!terminal) {
        return invalid(
            "serve off a terminal needs --token-file FILE: the token is shown only on a terminal, "
            "never written where others may read it");
    } else {
        auto fresh = serve::new_token();
        if (!fresh) return invalid(fresh.error());
        plan.server.token = *fresh;
    }
    if (cmd.viewer_token_file) {
        auto viewer = serve::load_or_create_token(*cmd.viewer_token_file);
        if (!viewer) return invalid(viewer.error());
        // A viewer's file holding the operator's token is refused, so the two tokens always
        // differ.
        if (viewer->token == plan.server.token)
            return invalid("the viewer's token is the operator's: give each its own file");
        plan.server.viewer_token = viewer->token;
    }
    return plan;
}

// The host a phone opens: the listening address, or for every address the machine's first
// address on a network (else its name).
std::string open_host(const serve::Endpoint& endpoint) {
    if (!endpoint.every_address()) {
        // An IPv6 literal holds colons and goes in brackets in a URL: "::1" gives "[::1]".
        return endpoint.address.find(':') != std::string::npos ? "[" + endpoint.address + "]"
                                                                : endpoint.address;
    }
    // When listening on every address, the first IPv4 address that is not loopback is taken as the
    // one a phone on the network can reach.
    const auto names = serve::machine_names(endpoint.address, true);
    for (const auto& name : names) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(name, ec);
        if (!ec && address.is_v4() && !address.is_loopback()) return name;
    }
    return names.size() > 4 ? names[4] : std::string("localhost");
}

void announce(const Cli& cli, const Plan& plan, std::uint16_t port, bool terminal,
              const serve::ViscaListener* visca) {
    const auto& endpoint = plan.server.endpoint;
    const std::string base = fmt::format("http://{}:{}/", open_host(endpoint), port);
    // The token goes after '#', the fragment, which browsers do not send in requests.
    const std::string with_token = base + "#t=" + plan.server.token;
    const std::string listen = serve::Endpoint{endpoint.address, port}.text();
    // Warnings go to the error stream, so they show even when the announcement itself is JSON.
    if (!endpoint.loopback())
        platform::console::err(fmt::format(
            "warning: listening on {}: anyone on this network with the token can move the "
            "gimbal. Never expose this port to the internet: from afar, use an SSH tunnel or a "
            "TLS reverse proxy",
            listen));
    if (visca) {
        for (const auto& bound : visca->bound())
            if (!bound.at.loopback())
                platform::console::err(
                    fmt::format("warning: VISCA on {}: it has no authentication; the addresses of "
                                "--visca-allow may move the gimbal",
                                bound.at.text()));
    }
    if (plan.token_created)
        platform::console::err(fmt::format("a new token was written to {}", plan.token_file->string()));
    // With --json, one event line carries the announcement and the function returns before any
    // plain text; the link with the token is added only on a terminal, where the token may be
    // shown.
    if (cli.json) {
        nlohmann::json event{{"event", "serving"},
                             {"listen", listen},
                             {"url", base},
                             {"websocket", std::string(serve::kSocketPath)},
                             {"token_file", plan.token_file ? nlohmann::json(plan.token_file->string())
                                                            : nlohmann::json(nullptr)}};
        if (terminal) event["open"] = with_token;
        if (visca) {
            // Where each VISCA form was bound (port 0 takes a free port).
            nlohmann::json bound = nlohmann::json::object();
            for (const auto& b : visca->bound()) bound[b.name] = b.at.text();
            event["visca"] = bound;
        }
        output::json_line(event);
        return;
    }
    // Off a terminal, plan has made sure token_file is set, so dereferencing it holds; the token
    // itself is never printed here.
    if (!terminal) {
        platform::console::out(fmt::format("serving on {} (the token is in {})", base,
                                           plan.token_file->string()));
        return;
    }
    platform::console::out(fmt::format("serving on {}", base));
    platform::console::out(fmt::format("open {}", with_token));
    // A code that cannot be drawn is left out, since the link above already carries the same
    // address.
    if (auto code = serve::qr_lines(with_token)) {
        for (const auto& line : *code) platform::console::out(line);
    }
}

asio::awaitable<void> pause_unless(std::chrono::steady_clock::duration how_long,
                                   const zarvo::Cancel& cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    // Whichever finishes first ends the wait; the awaitable || operator cancels the other, so a
    // cancel cuts the pause short.
    co_await (timer.async_wait(asio::use_awaitable) || cancel.cancelled());
}

// Steps the engine for as long as the link holds (or the run is not ended).
asio::awaitable<void> serve_lines(session::Engine& engine, const zarvo::Cancel& cancel) {
    for (;;) {
        if (!engine.connected()) co_return;
        // Waits for a line and for the link to close at once: index 1 means the link closed first,
        // and returning lets serve_command look for the gimbal again.
        auto first = co_await (engine.ready(cancel) || engine.link_closed());
        // A cancel ends the loop before any further step.
        if (cancel.is_cancelled()) co_return;
        if (first.index() == 1) co_return;
        co_await engine.step(cancel);
    }
}

// The lines that do not need the gimbal (help) still run while it is looked for.
asio::awaitable<void> drain(session::Engine& engine, const zarvo::Cancel& cancel) {
    // Passed to ready already cancelled, so ready is not left waiting for a line that has not
    // come; only queued lines are stepped, and the loop ends at the first false.
    zarvo::Cancel now;
    now.cancel();
    while (!cancel.is_cancelled() && co_await engine.ready(now)) co_await engine.step(cancel);
}

}  // namespace

asio::awaitable<int> serve_command(const Cli& cli, const command::Serve& cmd,
                                   const zarvo::Cancel& cancel, Runtime& rt) {
    // Whether stdout is a terminal decides whether the token may be shown and whether a token file
    // is required.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    // Options are checked first, so a bad one fails before the gimbal is scanned or any socket is
    // opened.
    auto planned = plan(cmd, terminal);
    if (!planned) {
        output::report_error(planned.error(), cli.json);
        co_return kExitFailure;
    }
    auto setup = scan_setup(cli, rt);
    if (!setup) {
        output::report_error(setup.error(), cli.json);
        co_return kExitFailure;
    }
    auto executor = co_await asio::this_coro::executor;
    // Every reply to a client is JSON, whatever the server's own output is.
    Cli engine_cli = cli;
    engine_cli.json = true;
    // `help` is the front end's to answer, as in the shell: the engine alone does not know it.
    session::Engine engine(engine_cli, rt, std::move(*setup), executor,
                           [](const std::vector<std::string>& words, output::ReplySink& replies) {
                               return session::help_command(words, replies, true);
                           });
    int status = kExitSuccess;
    {
        // The hub, server and VISCA listener live in this block, so they are stopped and destroyed
        // before the engine is closed after it.
        serve::Hub hub(engine, planned->rules, executor, cancel);
        auto server = serve::Server::listen(executor, planned->server, hub);
        if (!server) {
            output::report_error(zarvo::Error::invalid(server.error()), cli.json);
            co_return kExitFailure;
        }
        std::unique_ptr<serve::ViscaListener> visca;
        // The VISCA sockets are bound before the web server starts, so a bind failure here exits
        // before any client is served.
        if (planned->visca.any()) {
            auto listening = serve::ViscaListener::listen(executor, planned->visca, hub);
            if (!listening) {
                output::report_error(zarvo::Error::invalid(listening.error()), cli.json);
                co_return kExitFailure;
            }
            visca = std::move(*listening);
        }
        (*server)->start();
        if (visca) visca->start();
        // The announcement follows the starts, so it gives the port the server actually bound.
        announce(cli, *planned, (*server)->port(), terminal, visca.get());

        // Set after the first failed search, so the message prints once per outage rather than on
        // every pause.
        bool told_missing = false;
        while (!cancel.is_cancelled()) {
            if (!engine.connected()) {
                // A link that was up is reported lost; otherwise the state stays searching.
                hub.set_link(hub.link() == serve::LinkState::connected ? serve::LinkState::lost
                                                                        : serve::LinkState::searching);
                // Queued help lines are answered before the connect attempt.
                co_await drain(engine, cancel);
                // Connection progress is discarded; clients learn of the link from the hub's
                // state.
                auto connected = co_await engine.connect(output::discard(), cancel);
                if (cancel.is_cancelled()) break;
                if (!connected) {
                    if (!told_missing)
                        platform::console::err(fmt::format(
                            "serve: {}: looking again every {} s", connected.error().display(),
                            std::chrono::duration_cast<std::chrono::seconds>(kSearchPause).count()));
                    told_missing = true;
                    // After a failed attempt the hub shows searching, even if it showed lost
                    // before.
                    hub.set_link(serve::LinkState::searching);
                    co_await drain(engine, cancel);
                    co_await pause_unless(kSearchPause, cancel);
                    continue;
                }
                told_missing = false;
                hub.set_link(serve::LinkState::connected);
            }
            // Returns when the link closes or on cancel; the loop then looks for the gimbal again
            // or ends.
            co_await serve_lines(engine, cancel);
        }
        // The running command or stream has wound down in its step (stop frames, hold); the
        // clients hear nothing more.
        if (visca) co_await visca->stop();
        visca.reset();
        co_await (*server)->stop();
    }
    co_await engine.close();
    // The loop above ends only on cancel, so a run that gets here exits as interrupted.
    if (cancel.is_cancelled()) status = kExitInterrupted;
    co_return status;
}

}  // namespace vizizaru
