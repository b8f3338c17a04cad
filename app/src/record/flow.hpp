#pragma once
// The recorder at work on a connected gimbal: keys from the terminal go to the model, its
// intents are carried out on the link and in the file, the display follows; and every way the
// recording ends goes through the same wind-down.

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ble/asio.hpp"
#include "record/model.hpp"
#include "zarvo/cancel.hpp"
#include "zarvo/error.hpp"
#include "zarvo/link.hpp"

namespace vizizaru::record {

// Reads keys from the terminal of standard input until the user quits, the terminal closes,
// the link is lost or `user` fires; then holds a nudge still under way, saves keyframes the
// user did not choose to drop, draws the display a last time, puts the terminal back and
// reports the end.
asio::awaitable<zarvo::Result<void>> record_on(zarvo::Zarvo& gimbal, RecordModel& model,
                                               const zarvo::Cancel& user);

// Where a recording's keys come from and where its display goes: the terminal, or a test's.
struct RecordTerminal {
    int keys = -1;                               // read for keys; the recording closes it
    std::function<void(std::string_view)> show;  // one frame of the display
    std::function<void()> restore;               // the terminal as it was, before the end report
};

// `record_on` with keys from `terminal.keys` (set up for single keys already).
asio::awaitable<zarvo::Result<void>> record_with(zarvo::Zarvo& gimbal, RecordModel& model,
                                                 const zarvo::Cancel& user,
                                                 RecordTerminal terminal);

}  // namespace vizizaru::record
