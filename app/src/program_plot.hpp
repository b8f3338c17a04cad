#pragma once
// The picture of a keyframe program (`play PROGRAM --check --plot FILE.svg`): each axis's
// target angle against time, as a self-contained SVG document.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/program.hpp"

namespace vizizaru::plot {

struct Point {
    double seconds = 0;
    double degrees = 0;
    bool operator==(const Point&) const = default;
};

// One axis's targets over time. The angle is known only from the arrival of the first keyframe
// that sets the axis; from there the path joins the targets with straight lines and keeps the
// last target through keyframes that leave the axis out, up to the end of the program.
struct AxisPath {
    const char* name = "";
    std::optional<std::size_t> first;  // the first keyframe (from 0) that sets the axis
    std::vector<Point> points;         // empty when no keyframe sets the axis
};

// When each keyframe's move starts, when it arrives and when its hold ends, in seconds from
// the start of the program.
struct KeyframeTimes {
    double start = 0, arrival = 0, end = 0;
};

struct Timeline {
    std::vector<KeyframeTimes> keyframes;
    std::array<AxisPath, 3> axes;  // pan, tilt, roll
    double total = 0;
};

// `program` must be valid (as `Program::load` returns it). Points are the corners of each
// path only: a point that lies on a horizontal run between its neighbours is left out.
Timeline timeline(const zarvo::Program& program);

// The whole SVG document, ending with a newline.
std::string svg(const zarvo::Program& program);

}  // namespace vizizaru::plot
