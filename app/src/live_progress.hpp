#pragma once
// A live status line for long programs on a terminal: the time into the program against its
// total and the current keyframe, redrawn in place on standard error. Standard output never
// sees it, and it is cleared before any other line is written while it shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "ble/asio.hpp"
#include "output.hpp"
#include "zarvo/player.hpp"

namespace vizizaru {

class LiveProgress {
  public:
    // Shown only when `enabled`; see `wanted` for when a command enables it.
    LiveProgress(asio::any_io_executor executor, double total_seconds, bool enabled);
    ~LiveProgress();
    LiveProgress(const LiveProgress&) = delete;
    LiveProgress& operator=(const LiveProgress&) = delete;

    // The replies go to standard error, a terminal that understands the cursor controls, and
    // neither JSON nor the frame trace writes to the same streams.
    static bool wanted(bool json, bool verbose, const output::ReplySink& replies);

    // Writes lines through `write` with the status line out of the way, then notes the
    // keyframe and phase of `progress` and draws the status line again.
    void around(const zarvo::player::Progress& progress, const std::function<void()>& write);

    // Clears the status line and keeps it away until the next `around` or `lines`: while
    // another program writes to the same terminal.
    void pause();

    // Writes lines through `write` with the status line out of the way, then draws it again.
    void lines(const std::function<void()>& write);

    // Clears the status line for good (also done on destruction).
    void finish();

    // The status line's text, without cursor controls, e.g. "0:07 / 0:17  keyframe 2/2 moving".
    static std::string status_text(std::chrono::steady_clock::duration elapsed,
                                   double total_seconds, std::uint64_t keyframe,
                                   std::uint64_t total, bool holding);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// Minutes and seconds ("0:07", "12:40"), with hours when there are any ("1:02:03").
std::string clock_text(double seconds);

}  // namespace vizizaru
