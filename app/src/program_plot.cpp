/*
 * Draws a keyframe program as an SVG chart of target angles over time. timeline chains the
 * keyframes into start, arrival and end times, plus one list of corner points per axis. svg then
 * maps these onto a fixed 960×540 canvas through Canvas and writes its layers in drawing order:
 * hold bands, grid, keyframe numbers, axis lines and marks, then legend and notes. Paths longer
 * than kMostPoints are thinned per pixel column. Keyframe numbers are spaced by trying ever larger
 * round counts until no two labels overlap. The program name reaches the picture only through
 * xml_text.
 */
#include "program_plot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "live_progress.hpp"
#include "zarvo/numbers.hpp"

namespace vizizaru::plot {
namespace {

// Index 0 is pan, 1 tilt, 2 roll, matching axis_value and Timeline::axes.
constexpr std::array<const char*, 3> kAxisNames = {"pan", "tilt", "roll"};
// Blue, vermilion and bluish green stay apart for the common kinds of colour blindness.
constexpr std::array<const char*, 3> kAxisColours = {"#0072B2", "#D55E00", "#009E73"};

// Picture size in SVG user units.
constexpr double kWidth = 960, kHeight = 540;
// Plot area. The bottom margin holds the tick labels, the axis caption, the legend and up to two
// note lines.
constexpr double kLeft = 72, kRight = kWidth - 28, kTop = 70, kBottom = kHeight - 124;

// Beyond this many corners a path is thinned to what its pixel columns can show.
constexpr std::size_t kMostPoints = 12000;

// Index 0 is pan, 1 tilt, and anything else roll.
std::optional<double> axis_value(const zarvo::Keyframe& k, std::size_t axis) {
    return axis == 0 ? k.pan : axis == 1 ? k.tilt : k.roll;
}

// Exact repeats are dropped. When the last two points share p's angle, the last one slides to p:
// (0,10),(2,10) followed by (5,10) leaves (0,10),(5,10).
void add_point(std::vector<Point>& points, Point p) {
    if (!points.empty() && points.back() == p) return;
    // A flat run needs its two ends only.
    if (points.size() >= 2 && points[points.size() - 2].degrees == p.degrees &&
        points.back().degrees == p.degrees) {
        points.back() = p;
        return;
    }
    points.push_back(p);
}

// Text for XML character data and attribute values. XML 1.0 has no way to write most control
// characters, and a title reads better without line breaks: both become U+FFFD or a space.
std::string xml_text(std::string_view text) {
    // Each byte is handled on its own: the five markup characters become entities, and tab,
    // newline and CR become spaces. Other control bytes become U+FFFD. The UTF-8 forms of U+FFFE
    // and U+FFFF (EF BF BE and EF BF BF) are replaced whole. Every other byte is copied, so valid
    // UTF-8 passes unchanged.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\t':
            case '\n':
            case '\r':
                out += ' ';
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\xEF\xBF\xBD";
                } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                           (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
                    out += "\xEF\xBF\xBD";  // U+FFFE and U+FFFF are not XML characters
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double round_step(double raw) {
    // Zero, negative, NaN or infinite input gives 1. Examples: 3.2 gives 5, 0.15 gives 0.2, 12
    // gives 20. The 1e-9 slack keeps an exact 2 or 5 from rounding up through floating-point
    // error.
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    const double m = f <= 1 + 1e-9 ? 1 : f <= 2 + 1e-9 ? 2 : f <= 5 + 1e-9 ? 5 : 10;
    return m * power;
}

std::string tick_text(double value, double step) {
    // The decimals follow the step: a step of 0.2 gives one decimal and a step of 5 gives none. A
    // value that rounds to zero loses its minus sign, so -0.0 is written as 0.0.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    std::string text = fmt::format("{:.{}f}", value, decimals);
    if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos)
        text.erase(0, 1);
    return text;
}

struct Scale {
    // Bounds and spacing of one axis, in seconds or degrees.
    double lo = 0, hi = 1, step = 1;
};

Scale time_scale(double total) {
    Scale s;
    // Time always starts at 0. Example: a total of 37 s gives a step of round_step(4.625) = 5 and
    // an end of 40. A total of 0 gives step 1 and end 1, so the range never collapses.
    s.step = round_step(total / 8);
    s.hi = std::max(s.step, std::ceil(total / s.step - 1e-9) * s.step);
    return s;
}

Scale angle_scale(const Timeline& t) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const AxisPath& axis : t.axes) {
        for (const Point& p : axis.points) {
            lo = std::min(lo, p.degrees);
            hi = std::max(hi, p.degrees);
        }
    }
    // Example: a single level of 30 becomes 20 to 40, with step 5.
    if (hi - lo < 1e-9) {  // one level: show it in the middle of a small range
        lo -= 10;
        hi += 10;
    }
    Scale s;
    // Example: angles from 0 to 47 give step round_step(9.4) = 10 and a range of 0 to 50, widened
    // outward to whole steps.
    s.step = round_step((hi - lo) / 5);
    s.lo = std::floor(lo / s.step + 1e-9) * s.step;
    s.hi = std::ceil(hi / s.step - 1e-9) * s.step;
    return s;
}

// Maps seconds to x from kLeft to kRight, and degrees to y with larger angles higher up, since SVG
// y grows downward.
struct Canvas {
    Scale time, angle;
    double x(double seconds) const {
        return kLeft + (seconds - time.lo) / (time.hi - time.lo) * (kRight - kLeft);
    }
    double y(double degrees) const {
        return kBottom - (degrees - angle.lo) / (angle.hi - angle.lo) * (kBottom - kTop);
    }
};

// Two decimals, with -0.00 written as 0.00 so that equal points print alike.
std::string coordinate(double v) {
    std::string text = fmt::format("{:.2f}", v);
    if (text == "-0.00") text = "0.00";
    return text;
}

// Keeps, in each pixel column, the first, lowest, highest and last corner, in time order: the
// drawn line is the same, and a program of a hundred thousand keyframes stays a small file.
std::vector<Point> thin(const std::vector<Point>& points, const Canvas& c) {
    // Short paths are returned as they are. Longer ones keep at most four points per column of
    // floor(x), sorted back into time order, with repeats dropped when one point is both first and
    // lowest, for example.
    if (points.size() <= kMostPoints) return points;
    std::vector<Point> kept;
    std::size_t i = 0;
    while (i < points.size()) {
        const double column = std::floor(c.x(points[i].seconds));
        std::size_t j = i, low = i, high = i;
        while (j < points.size() && std::floor(c.x(points[j].seconds)) == column) {
            if (points[j].degrees < points[low].degrees) low = j;
            if (points[j].degrees > points[high].degrees) high = j;
            ++j;
        }
        std::array<std::size_t, 4> picks = {i, low, high, j - 1};
        std::sort(picks.begin(), picks.end());
        for (std::size_t k = 0; k < picks.size(); ++k)
            if (k == 0 || picks[k] != picks[k - 1]) kept.push_back(points[picks[k]]);
        i = j;
    }
    return kept;
}

// Appends each formatted piece to text; fmt::format_string checks the format against its arguments
// at compile time.
struct Document {
    std::string text;
    template <typename... Args>
    void operator()(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    }
};

// An estimate of 0.6 of the font size per byte, not a measured width.
double text_width(std::string_view text, double font_size) {
    return static_cast<double>(text.size()) * font_size * 0.6;
}

// 1, 2, 5, 10, 20, 50, …
std::size_t next_round_count(std::size_t n) {
    // Example: 1 gives 2, 2 gives 5, 7 gives 10, 10 gives 20, and 20 gives 50.
    std::size_t power = 1;
    while (power * 10 <= n) power *= 10;
    const std::size_t m = n / power;
    return (m < 2 ? 2 : m < 5 ? 5 : 10) * power;
}

// Keyframe 1 and every `every`-th, each only where its number clears the one before; `all`
// tells whether every one of them did.
std::vector<std::size_t> numbers_that_fit(const Timeline& t, const Canvas& c, std::size_t every,
                                          bool& all) {
    // Visits indices 0, every-1, 2·every-1 and so on. With every = 5 that is keyframes 1, 5, 10,
    // 15. Each label claims half its estimated width plus 3 units on each side. A label that would
    // overlap is skipped and does not move free_from.
    std::vector<std::size_t> numbered;
    all = true;
    double free_from = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < t.keyframes.size();
         i = i == 0 && every > 1 ? every - 1 : i + every) {
        const double x = c.x(t.keyframes[i].arrival);
        const double half = text_width(std::to_string(i + 1), 11) / 2 + 3;
        if (x - half < free_from) {
            all = false;
            continue;
        }
        numbered.push_back(i);
        free_from = x + half;
    }
    return numbered;
}

}  // namespace

// Each keyframe starts where the one before ended, arrives after its duration and ends after its
// hold. Example: (duration 2, hold 1) then (duration 3, hold 0) gives (0,2,3) and (3,6,6), for a
// total of 6. For each axis, a keyframe that sets it adds a corner at its start, holding the
// previous target, and one at its arrival with the new target, so the axis ramps over the duration
// and stays flat otherwise. The first keyframe that sets an axis has no start corner and is
// recorded as first; a final corner at the total carries the last target to the end.
Timeline timeline(const zarvo::Program& program) {
    Timeline t;
    double now = 0;
    for (const zarvo::Keyframe& k : program.keyframes) {
        KeyframeTimes times{now, now + k.duration, now + k.duration + k.hold};
        t.keyframes.push_back(times);
        now = times.end;
    }
    t.total = now;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        AxisPath& path = t.axes[axis];
        path.name = kAxisNames[axis];
        std::optional<double> last;
        for (std::size_t i = 0; i < program.keyframes.size(); ++i) {
            const auto value = axis_value(program.keyframes[i], axis);
            if (!value) continue;
            const KeyframeTimes& times = t.keyframes[i];
            if (last) {
                add_point(path.points, {times.start, *last});
            } else {
                path.first = i;
            }
            add_point(path.points, {times.arrival, *value});
            last = value;
        }
        if (last) add_point(path.points, {t.total, *last});
    }
    return t;
}

std::string svg(const zarvo::Program& program) {
    const Timeline t = timeline(program);
    // The timeline is built first because the angle scale spans every corner of every axis.
    const Canvas c{time_scale(t.total), angle_scale(t)};
    const std::size_t count = program.keyframes.size();
    Document add;

    std::string title =
        fmt::format("{}: {} s", program.name.value_or("program"), zarvo::fmt_num(t.total));
    // Programs of a minute or more also show clock_text. The name is escaped after formatting, and
    // the same escaped title goes into both <title> and the heading.
    if (t.total >= 60) title += fmt::format(" ({})", clock_text(t.total));
    title = xml_text(title);

    add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n",
        kWidth, kHeight);
    add("<title>{}</title>\n", title);
    add("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n");
    add("<text class=\"title\" x=\"{}\" y=\"30\" text-anchor=\"middle\" font-size=\"18\" "
        "font-weight=\"bold\">{}</text>\n",
        kWidth / 2, title);

    // Holds first, under everything else. Holds closer than a pixel share one band.
    add("<g class=\"holds\" fill=\"#000000\" fill-opacity=\"0.09\">\n");
    {
        // A hold that starts within half a unit of the open band's end extends that band. Each
        // band is drawn at least 0.5 wide, so a very short hold stays visible.
        std::optional<std::pair<double, double>> band;
        auto flush = [&] {
            if (!band) return;
            add("<rect class=\"hold\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"/>\n",
                coordinate(band->first), coordinate(kTop),
                coordinate(std::max(band->second - band->first, 0.5)), coordinate(kBottom - kTop));
        };
        for (std::size_t i = 0; i < count; ++i) {
            // The negated test also skips a NaN hold.
            if (!(program.keyframes[i].hold > 0)) continue;
            const double x0 = c.x(t.keyframes[i].arrival), x1 = c.x(t.keyframes[i].end);
            if (band && x0 <= band->second + 0.5) {
                band->second = std::max(band->second, x1);
                continue;
            }
            flush();
            band = {x0, x1};
        }
        flush();
    }
    add("</g>\n");

    // The grid with its round values.
    add("<g class=\"y-ticks\" stroke=\"#d0d0d0\" stroke-width=\"1\">\n");
    // Lines sit at whole multiples of the step from lo to hi. llround keeps floating-point
    // division from losing the end lines, and each label sits 4 units below its line so it centres
    // on it.
    for (long long i = std::llround(c.angle.lo / c.angle.step);
         i <= std::llround(c.angle.hi / c.angle.step); ++i) {
        const double value = static_cast<double>(i) * c.angle.step;
        add("<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\"/>\n", coordinate(kLeft),
            coordinate(kRight), coordinate(c.y(value)));
        add("<text x=\"{}\" y=\"{}\" text-anchor=\"end\" stroke=\"none\" fill=\"#333333\">{}"
            "</text>\n",
            coordinate(kLeft - 8), coordinate(c.y(value) + 4), tick_text(value, c.angle.step));
    }
    add("</g>\n");
    add("<g class=\"x-ticks\" stroke=\"#d0d0d0\" stroke-width=\"1\">\n");
    // Time ticks start at 0, the left edge of the time scale.
    for (long long i = 0; i <= std::llround(c.time.hi / c.time.step); ++i) {
        const double value = static_cast<double>(i) * c.time.step;
        add("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>\n", coordinate(c.x(value)),
            coordinate(kTop), coordinate(kBottom + 4));
        // A long last value would run off the picture: it ends at its tick instead.
        const std::string text = tick_text(value, c.time.step);
        // Estimated from the label's width: a label that would pass the right edge is anchored at
        // its end instead of its middle.
        const bool overflows = c.x(value) + text_width(text, 12) / 2 > kWidth - 2;
        add("<text x=\"{}\" y=\"{}\" text-anchor=\"{}\" stroke=\"none\" fill=\"#333333\">{}"
            "</text>\n",
            coordinate(c.x(value)), coordinate(kBottom + 18), overflows ? "end" : "middle", text);
    }
    add("</g>\n");
    add("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"#888888\"/>\n",
        kLeft, kTop, kRight - kLeft, kBottom - kTop);
    add("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">time (s)</text>\n", (kLeft + kRight) / 2,
        kBottom + 38);
    add("<text x=\"18\" y=\"{0}\" text-anchor=\"middle\" transform=\"rotate(-90 18 {0})\">"
        "target angle (degrees)</text>\n",
        (kTop + kBottom) / 2);

    // Keyframe numbers above the plot: the first and every `every`-th, the smallest round step
    // at which none overlaps; a keyframe too close to the one before is left out even then.
    std::size_t every = 1;
    // Starts at every = 1, so every keyframe gets a number when all of them fit.
    bool all = false;
    std::vector<std::size_t> numbered = numbers_that_fit(t, c, every, all);
    while (!all) {  // ends: past the last keyframe only keyframe 1 is left
        every = next_round_count(every);
        numbered = numbers_that_fit(t, c, every, all);
    }
    add("<g class=\"keyframes\" stroke=\"#999999\" stroke-dasharray=\"3 3\">\n");
    for (std::size_t i : numbered) {
        const double x = c.x(t.keyframes[i].arrival);
        add("<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\"/>\n", coordinate(x),
            coordinate(kTop - 4), coordinate(kBottom));
        add("<text class=\"keyframe-number\" x=\"{}\" y=\"{}\" text-anchor=\"middle\" "
            "stroke=\"none\" fill=\"#333333\" font-size=\"11\">{}</text>\n",
            coordinate(x), coordinate(kTop - 8), i + 1);
    }
    add("</g>\n");

    // Marks on every keyframe while they stay apart, else on the numbered ones.
    const bool mark_all = static_cast<double>(count) <= (kRight - kLeft) / 4;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const AxisPath& path = t.axes[axis];
        // An axis that no keyframe sets draws nothing here; the legend marks it as not set.
        if (!path.first) continue;
        const double first_level = *axis_value(program.keyframes[*path.first], axis);
        const double first_arrival = t.keyframes[*path.first].arrival;
        add("<g class=\"axis {}\" stroke=\"{}\" fill=\"none\">\n", path.name, kAxisColours[axis]);
        // Before the first target the gimbal's angle is not known, so a dotted line with a "?"
        // runs from time 0 at the first target's level up to its arrival.
        add("<line class=\"unknown {0}\" x1=\"{1}\" y1=\"{2}\" x2=\"{3}\" y2=\"{2}\" "
            "stroke-width=\"1.5\" stroke-dasharray=\"1 4\" stroke-linecap=\"round\"/>\n",
            path.name, coordinate(c.x(0)), coordinate(c.y(first_level)),
            coordinate(c.x(first_arrival)));
        add("<text class=\"unknown-mark\" x=\"{}\" y=\"{}\" stroke=\"none\" fill=\"{}\" "
            "font-size=\"11\">?</text>\n",
            coordinate(c.x(0) + 3), coordinate(c.y(first_level) - 5), kAxisColours[axis]);
        add("<polyline class=\"line {}\" stroke-width=\"2\" stroke-linejoin=\"round\" "
            "points=\"",
            path.name);
        bool first = true;
        for (const Point& p : thin(path.points, c)) {
            add("{}{},{}", first ? "" : " ", coordinate(c.x(p.seconds)),
                coordinate(c.y(p.degrees)));
            first = false;
        }
        add("\"/>\n");
        // Keyframes that leave this axis out get no circle on it.
        auto mark = [&](std::size_t i) {
            const auto value = axis_value(program.keyframes[i], axis);
            if (!value) return;
            add("<circle class=\"mark {}\" cx=\"{}\" cy=\"{}\" r=\"3.5\" fill=\"#ffffff\" "
                "stroke-width=\"1.5\"/>\n",
                path.name, coordinate(c.x(t.keyframes[i].arrival)), coordinate(c.y(*value)));
        };
        if (mark_all) {
            for (std::size_t i = 0; i < count; ++i) mark(i);
        } else {
            for (std::size_t i : numbered) mark(i);
        }
        add("</g>\n");
    }

    // The legend, and what the picture cannot know.
    add("<g class=\"legend\">\n");
    // Entries are laid out left to right, each advancing x by its estimated text width plus gaps.
    double x = kLeft;
    const double y = kBottom + 66;
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const AxisPath& path = t.axes[axis];
        if (path.first) {
            add("<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"{3}\" "
                "stroke-width=\"2\"/>\n",
                x, x + 24, y - 4, kAxisColours[axis]);
            add("<text x=\"{}\" y=\"{}\">{}</text>\n", x + 30, y, path.name);
            x += 30 + text_width(path.name, 12) + 18;
        } else {
            const std::string text = fmt::format("{}: not set", path.name);
            add("<text x=\"{}\" y=\"{}\" fill=\"#777777\">{}</text>\n", x, y, text);
            x += text_width(text, 12) + 18;
        }
    }
    add("<rect x=\"{}\" y=\"{}\" width=\"24\" height=\"12\" fill=\"#000000\" "
        "fill-opacity=\"0.09\"/>\n",
        x, y - 10);
    add("<text x=\"{}\" y=\"{}\">hold</text>\n", x + 30, y);
    x += 30 + text_width("hold", 12) + 18;
    add("<circle cx=\"{}\" cy=\"{}\" r=\"3.5\" fill=\"#ffffff\" stroke=\"#333333\" "
        "stroke-width=\"1.5\"/>\n",
        x + 12, y - 4);
    add("<text x=\"{}\" y=\"{}\">keyframe target</text>\n", x + 30, y);
    x += 30 + text_width("keyframe target", 12) + 18;
    add("<line x1=\"{0}\" y1=\"{2}\" x2=\"{1}\" y2=\"{2}\" stroke=\"#333333\" stroke-width=\"1.5\" "
        "stroke-dasharray=\"1 4\" stroke-linecap=\"round\"/>\n",
        x, x + 24, y - 4);
    add("<text x=\"{}\" y=\"{}\">angle not known yet</text>\n", x + 30, y);

    add("<text class=\"note\" x=\"{}\" y=\"{}\" fill=\"#555555\">Straight lines join the "
        "targets: the gimbal's own path between them is not known. An axis a keyframe leaves out "
        "keeps its last target.</text>\n",
        kLeft, y + 22);
    // Shown only when the numbering was thinned out. The counts tried are 2, 5, 10, 20 and so on,
    // so only 2 takes "nd".
    if (every > 1) {
        add("<text class=\"note\" x=\"{}\" y=\"{}\" fill=\"#555555\">Keyframes numbered: 1 "
            "and every {}{} ({} of {}).</text>\n",
            kLeft, y + 40, every, every == 2 ? "nd" : "th", numbered.size(), count);
    }
    add("</g>\n</svg>\n");
    return std::move(add.text);
}

}  // namespace vizizaru::plot
