#include "shell/line_editor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "shell/editline.hpp"
#include "shell/tab_completion.hpp"

namespace vizizaru::shell {
namespace {

constexpr const char* kPrompt = "vizizaru> ";
// The key the Ctrl-C at the prompt is turned into; bound to clearing the line.
constexpr wchar_t kInterruptKey = 0x1f;
constexpr int kHistorySize = 1000;

// The line editor's library; an EditLineSource is made only once it has loaded.
const Editline& lib() {
    return **editline();
}

class EditLineSource final : public TerminalSource {
  public:
    EditLineSource() {
        if (::pipe2(interrupt_, O_CLOEXEC | O_NONBLOCK) != 0 ||
            ::pipe2(idle_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("cannot create a pipe");
    }
    ~EditLineSource() override {
        for (int fd : {interrupt_[0], interrupt_[1], idle_[0], idle_[1]})
            if (fd >= 0) ::close(fd);
    }

    void interrupt_prompt() override { wake(interrupt_[1]); }

    void read(session::SourceHandle& source, int wake_fd) override {
        wake_fd_ = wake_fd;
        std::setlocale(LC_CTYPE, "");
        EditLine* el = lib().el_init("vizizaru", stdin, stderr, stderr);
        History* history = lib().history_init();
        HistEvent event;
        lib().history(history, &event, H_SETSIZE, kHistorySize);
        lib().history(history, &event, H_SETUNIQUE, 1);
        const auto path = history_path();
        if (path) lib().history(history, &event, H_LOAD, path->c_str());

        lib().el_set(el, EL_EDITOR, "emacs");
        lib().el_set(el, EL_HIST, lib().history, history);
        lib().el_set(
            el, EL_PROMPT, +[](EditLine*) -> char* { return const_cast<char*>(kPrompt); });
        lib().el_set(el, EL_CLIENTDATA, this);
        lib().el_set(el, EL_GETCFN, &EditLineSource::read_char);
        // The wide form: the narrow el_set copies the name and help into strings it never frees.
        lib().el_wset(el, EL_ADDFN, L"vizizaru-complete",
                      L"Complete a command, option or file name", &EditLineSource::complete);
        lib().el_set(el, EL_BIND, "^I", "vizizaru-complete", nullptr);
        lib().el_wset(el, EL_ADDFN, L"vizizaru-interrupt", L"Drop the line (Ctrl-C)",
                      &EditLineSource::drop_line);
        lib().el_set(el, EL_BIND, "^_", "vizizaru-interrupt", nullptr);

        std::uint64_t number = 0;
        bool ended = false;
        auto enter = [&](std::string line, bool too_long, bool in_turn) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!too_long && line.find_first_not_of(" \t") != std::string::npos) {
                lib().history(history, &event, H_ENTER, line.c_str());
                if (path) lib().history(history, &event, H_SAVE, path->c_str());
            }
            return source.submit(Line{++number, std::move(line), too_long}, in_turn);
        };
        source.on_idle([this] { wake(idle_[1]); });
        std::string typed;  // typed while a command runs, up to its newline
        bool too_long = false;
        for (bool reading = true; reading;) {
            // While a command runs the editor is off and the terminal in its usual mode: it
            // echoes what is typed, edits the line itself and hands it over on Enter. Each line
            // is taken at once, so that `stop` ends the command the moment it is entered.
            while (reading && !source.idle()) {
                pollfd fds[3] = {
                    {STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}, {idle_[0], POLLIN, 0}};
                if (::poll(fds, 3, -1) < 0) {
                    if (errno == EINTR) continue;
                    ended = true;  // the session must not wait for input that cannot come
                    reading = false;
                    break;
                }
                if (fds[1].revents) return finish(el, history, source, false);
                if (fds[2].revents) drain(idle_[0]);
                if (!fds[0].revents) continue;
                char buffer[4096];
                const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    // Ctrl-D typed ahead (or the terminal gone): the end of input, after what
                    // came before it.
                    if ((!typed.empty() || too_long) && !enter(std::move(typed), too_long, false))
                        return finish(el, history, source, false);
                    ended = true;
                    reading = false;
                    break;
                }
                for (ssize_t i = 0; i < got && reading; ++i) {
                    if (buffer[i] == '\n') {
                        if (!enter(std::move(typed), too_long, false)) reading = false;
                        typed.clear();
                        too_long = false;
                    } else if (typed.size() < kLongestLine) {
                        typed.push_back(buffer[i]);
                    } else {
                        too_long = true;
                    }
                }
            }
            if (!reading) break;
            // A line begun while the command ran is carried over into the editor.
            if (!typed.empty() && !too_long) lib().el_push(el, typed.c_str());
            typed.clear();
            too_long = false;
            int count = 0;
            const char* text = lib().el_gets(el, &count);
            if (woken_) break;
            if (!text || count <= 0) {
                // Ctrl-D at an empty prompt: leave the prompt's line before quitting.
                platform::console::err("");
                ended = true;
                break;
            }
            if (dropped_) {
                dropped_ = false;
                continue;
            }
            if (!enter(std::string(text, static_cast<std::size_t>(count)), false, true)) break;
        }
        finish(el, history, source, ended);
    }

  private:
    static void wake(int fd) {
        const char byte = 1;
        while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    static void drain(int fd) {
        char bytes[64];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
    }

    void finish(EditLine* el, History* history, session::SourceHandle& source, bool ended) {
        source.on_idle({});
        lib().el_end(el);
        lib().history_end(history);
        if (ended) source.end();
    }

    static EditLineSource& self(EditLine* el) {
        void* data = nullptr;
        lib().el_get(el, EL_CLIENTDATA, &data);
        return *static_cast<EditLineSource*>(data);
    }

    // Waits for a key, the session's end, or a Ctrl-C at the prompt, whichever comes first.
    static int read_char(EditLine* el, wchar_t* out) {
        EditLineSource& s = self(el);
        std::mbstate_t state{};
        for (;;) {
            pollfd fds[3] = {
                {STDIN_FILENO, POLLIN, 0}, {s.wake_fd_, POLLIN, 0}, {s.interrupt_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (fds[1].revents) {
                s.woken_ = true;
                return 0;
            }
            if (fds[2].revents) {
                drain(s.interrupt_[0]);
                *out = kInterruptKey;
                return 1;
            }
            char byte = 0;
            const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got == 0 ? 0 : -1;
            wchar_t wide = 0;
            const std::size_t used = std::mbrtowc(&wide, &byte, 1, &state);
            if (used == static_cast<std::size_t>(-2)) continue;  // more bytes of the character
            if (used == static_cast<std::size_t>(-1)) {
                state = std::mbstate_t{};
                continue;
            }
            *out = wide;
            return 1;
        }
    }

    static unsigned char drop_line(EditLine* el, int) {
        self(el).dropped_ = true;
        // The line stays on the screen as it was, marked, and the prompt comes on a new one.
        std::fputs("^C\n", stderr);
        return CC_NEWLINE;
    }

    static unsigned char complete(EditLine* el, int) {
        const LineInfo* info = lib().el_line(el);
        const std::string_view line(info->buffer,
                                    static_cast<std::size_t>(info->lastchar - info->buffer));
        const auto cursor = static_cast<std::size_t>(info->cursor - info->buffer);
        const auto start = line.substr(0, cursor).find_last_of(" \t");
        const std::string word(
            line.substr(start == std::string_view::npos ? 0 : start + 1,
                        cursor - (start == std::string_view::npos ? 0 : start + 1)));
        const auto found = completions(line, cursor);
        if (found.empty()) return CC_REFRESH_BEEP;
        std::string common = found.front();
        for (const auto& f : found) {
            std::size_t n = 0;
            while (n < common.size() && n < f.size() && common[n] == f[n]) ++n;
            common.resize(n);
        }
        if (common.size() > word.size()) {
            std::string insert = common.substr(word.size());
            if (found.size() == 1 && !insert.ends_with('/')) insert += ' ';
            lib().el_insertstr(el, insert.c_str());
            return CC_REFRESH;
        }
        if (found.size() == 1) return CC_REFRESH;
        std::string list = "\n";
        for (const auto& f : found) list += f + "  ";
        std::fprintf(stderr, "%s\n", list.c_str());
        return CC_REDISPLAY;
    }

    int interrupt_[2] = {-1, -1};
    int idle_[2] = {-1, -1};  // the session's word that it is idle: time to prompt
    int wake_fd_ = -1;
    bool woken_ = false;
    bool dropped_ = false;
};

}  // namespace

std::optional<std::filesystem::path> history_path() {
    std::filesystem::path dir;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        dir = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        dir = std::filesystem::path(home) / ".local" / "state";
    } else {
        return std::nullopt;
    }
    dir /= "vizizaru";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::nullopt;
    return dir / "history";
}

std::unique_ptr<TerminalSource> terminal_source() {
    if (!editline()) return nullptr;
    return std::make_unique<EditLineSource>();
}

}  // namespace vizizaru::shell
