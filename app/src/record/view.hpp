#pragma once
// The recorder's display: the model's state as lines, redrawn in place below the command line.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "record/model.hpp"

namespace vizizaru::record {

// The display's lines for a terminal of `rows` rows. The keyframe list takes the rows the rest
// leaves (at least one); the latest keyframes show.
std::vector<std::string> compose(const RecordModel& model, int rows);

class Display {
  public:
    // `show` writes one frame to the terminal.
    explicit Display(std::function<void(std::string_view)> show = {}) : show_(std::move(show)) {}

    // What the terminal is sent to replace the previous drawing with `lines`: the cursor back up
    // to its first line, the rest of the screen cleared, each line cut short of `columns` (a
    // wrapped line would take two rows and the next redraw would miss one).
    std::string frame(std::vector<std::string> lines, int columns);

    // Draws the model for the size of the terminal on standard output.
    void draw(const RecordModel& model);

  private:
    std::function<void(std::string_view)> show_;
    int drawn_ = 0;  // the lines on the screen from the previous drawing
};

}  // namespace vizizaru::record
