#include "serve/page.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include "serve/network_lines.hpp"

namespace vizizaru::serve {
namespace {

// A first page: the link, the attitude and a stop button, over the WebSocket API with the
// token from the address's fragment.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>vizizaru</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<main>
<h1>vizizaru</h1>
<p id="link" role="status">connecting…</p>
<p id="attitude" aria-live="off">pan – tilt – roll –</p>
<button id="stop" type="button">Stop</button>
</main>
<script src="app.js"></script>
</body>
</html>
)";

constexpr std::string_view kStyle = R"(body { font: 18px system-ui, sans-serif; margin: 0; background: #111; color: #eee; }
main { max-width: 30rem; margin: 2rem auto; padding: 0 1rem; }
button { font-size: 2rem; width: 100%; padding: 1rem; background: #b00; color: #fff; border: 0; border-radius: .5rem; }
)";

constexpr std::string_view kScript = R"('use strict';
const token = new URLSearchParams(location.hash.slice(1)).get('t');
const link = document.getElementById('link');
const attitude = document.getElementById('attitude');
let socket;
function connect() {
  if (!token) { link.textContent = 'open the address with its #t=… token'; return; }
  // Behind a TLS proxy the page is https: its socket must be wss (a browser refuses ws there).
  socket = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/api/ws`);
  socket.onopen = () => {
    socket.send(JSON.stringify({auth: token}));
    socket.send(JSON.stringify({op: 'subscribe', attitude: 10}));
  };
  socket.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.event === 'hello' || m.event === 'link') link.textContent = 'gimbal: ' + (m.link || m.state);
    if (m.event === 'attitude') attitude.textContent = `pan ${m.pan} tilt ${m.tilt} roll ${m.roll}`;
    if (m.error) link.textContent = m.error;
  };
  socket.onclose = () => { link.textContent = 'disconnected: retrying'; setTimeout(connect, 2000); };
}
document.getElementById('stop').onclick = () => {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({op: 'stop'}));
};
connect();
)";

struct BuiltIn {
    std::string_view path;
    std::string_view type;
    std::string_view body;
};

constexpr std::array kFiles{
    BuiltIn{"/", "text/html; charset=utf-8", kIndex},
    BuiltIn{"/index.html", "text/html; charset=utf-8", kIndex},
    BuiltIn{"/style.css", "text/css; charset=utf-8", kStyle},
    BuiltIn{"/app.js", "text/javascript; charset=utf-8", kScript},
};

std::string type_of(std::string_view name) {
    auto ends = [&](std::string_view s) { return name.ends_with(s); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json") || ends(".webmanifest")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path,
                                  const std::optional<std::filesystem::path>& root) {
    if (!root) {
        for (const auto& file : kFiles)
            if (file.path == path) return PageFile{std::string(file.type), std::string(file.body)};
        return std::nullopt;
    }
    std::string name(path.substr(path.starts_with('/') ? 1 : 0));
    if (name.empty()) name = "index.html";
    if (!plain_file_name(name)) return std::nullopt;
    const auto file = *root / name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return PageFile{type_of(name), body.str()};
}

}  // namespace vizizaru::serve
