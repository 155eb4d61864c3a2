#!/usr/bin/env python3
"""DEMO ONLY: a small stand-in for the Platform's command line, to try the desktop shell with.

It is not the Platform and talks to no model. It honours what the shell relies on:

  cirrix --version                    prints "cirrix {version}"
  cirrix setup --no-serve --no-input  prints progress lines, exits 0
  cirrix serve --host 127.0.0.1 --port N --until-stdin-closes
                                      prints progress lines, serves its page on 127.0.0.1:N
                                      (0: any free port), prints "ok http://127.0.0.1:{port}/"
                                      once it listens, exits 3 when the port is taken, and
                                      stops when its standard input ends

Its service is a demo assistant: an answer streams in over a few seconds
(CIRRIX_DEMO_ANSWER_SECONDS, default 6), during which GET /health reports the running turn;
/report is a download. With CIRRIX_DEMO_LOG set, it appends "asked", "answered" and "report"
to that file as they happen (for tests). The installed version is read from "{this file}.version" (the demo
install script writes it). Standard library only.
"""

import errno
import http.server
import json
import os
import sys
import threading
import time
from datetime import datetime, timezone

MAX_PROMPT = 16 * 1024  # bytes of one question

# The assistant's page: the startup page's colours, fonts and mark, light and dark.
PAGE = """<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>演示助理</title>
<style>
:root { color-scheme: light dark; --background: #F5F6F8; --foreground: #1C2230;
  --muted: #5B6270; --primary: #2F4BC9; --on-primary: #FFFFFF; --border: #D9DDE4;
  --card: #FFFFFF; --mark-1: #2F4BC9; --mark-2: #6949DF; --mark-3: #328EF2; }
@media (prefers-color-scheme: dark) {
  :root { --background: #171A20; --foreground: #E6E8EE; --muted: #9AA1AE; --primary: #8FA3F5;
    --on-primary: #0F1530; --border: #2C313B; --card: #1E222A; --mark-1: #6F87F3;
    --mark-2: #9B7CF4; --mark-3: #4FA8F8; }
}
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; background: var(--background); color: var(--foreground);
  font: 400 0.9375rem/1.65 -apple-system, BlinkMacSystemFont, "PingFang SC", "Segoe UI",
  "Microsoft YaHei", sans-serif; }
main { max-width: 44rem; margin: 0 auto; padding: 2.5rem 1.5rem; }
header { display: flex; align-items: center; gap: 0.75rem; }
header svg { width: 2.25rem; height: 2.25rem; }
.a { fill: var(--mark-1); } .b { fill: var(--mark-2); } .c { fill: var(--mark-3); }
h1 { margin: 0; font-size: 1.375rem; }
.demo { margin-left: auto; font-size: 0.8125rem; color: var(--muted);
  border: 1px solid var(--border); border-radius: 999px; padding: 0.1rem 0.7rem; }
.card { margin-top: 1.5rem; background: var(--card); border: 1px solid var(--border);
  border-radius: 0.75rem; padding: 1.25rem 1.5rem; }
form { display: flex; gap: 0.75rem; }
input { flex: 1; font: inherit; padding: 0.45rem 0.75rem; border-radius: 0.5rem;
  border: 1px solid var(--border); background: var(--background); color: var(--foreground); }
button, .button { font: inherit; font-size: 0.875rem; padding: 0.45rem 1.1rem;
  border-radius: 0.5rem; border: 1px solid var(--border); background: var(--card);
  color: var(--foreground); cursor: pointer; text-decoration: none; }
button.primary { border-color: var(--primary); background: var(--primary); color: var(--on-primary); }
button:disabled { opacity: 0.6; cursor: default; }
:focus-visible { outline: 2px solid var(--primary); outline-offset: 2px; }
#answer { min-height: 4.5em; margin: 1rem 0 0; white-space: pre-wrap; }
#answer:empty::before { content: "问点什么，回答会一字一字地来。"; color: var(--muted); }
.more { margin-top: 1.5rem; display: flex; flex-wrap: wrap; gap: 0.75rem; align-items: center; }
.more p { flex-basis: 100%; margin: 0; color: var(--muted); }
a { color: var(--primary); }
</style>
</head>
<body>
<main>
<header>
  <svg viewBox="0 0 64 64" aria-hidden="true"><path class="a" d="M32 4 58 19v26L32 60 6 45V19Z"/><path class="b" d="M32 16 47 24.5v15L32 48 17 39.5v-15Z"/><path class="c" d="M32 26 39 30v8l-7 4-7-4v-8Z"/></svg>
  <h1>演示助理</h1><span class="demo">仅供演示</span>
</header>
<section class="card" aria-label="助理">
  <form id="ask">
    <label for="prompt" hidden>问题</label>
    <input id="prompt" name="prompt" autocomplete="off" maxlength="500" value="外壳能做什么？">
    <button id="send" class="primary" type="submit" accesskey="a">问</button>
  </form>
  <p id="answer" role="log" aria-live="polite"></p>
</section>
<section class="more">
  <p>外面的网址交给系统的浏览器打开；下载的文件存进“下载”文件夹，重名时换个名字。
  快捷键：Alt+A 提问，Alt+O 打开外面的网址，Alt+R 下载报告。</p>
  <a id="outside" class="button" href="https://www.debian.org/" accesskey="o">去 debian.org 看看</a>
  <a id="report" class="button" href="/report" download accesskey="r">下载演示报告</a>
</section>
</main>
<script>
const form = document.getElementById("ask");
const send = document.getElementById("send");
const answer = document.getElementById("answer");
form.addEventListener("submit", async (event) => {
  event.preventDefault();
  send.disabled = true;
  answer.textContent = "";
  document.body.dataset.turn = "answering";
  try {
    const response = await fetch("/ask", {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ prompt: document.getElementById("prompt").value }),
    });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      answer.textContent += value;
    }
    document.body.dataset.turn = "answered";
  } catch (error) {
    answer.textContent = `没答上来：${error.message}`;
    document.body.dataset.turn = "failed";
  } finally {
    send.disabled = false;
  }
});
</script>
</body>
</html>
"""


def record(event):
    path = os.environ.get("CIRRIX_DEMO_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as out:
            out.write(event + "\n")


def say(line, stream=sys.stdout):
    stream.write(line + "\n")
    stream.flush()


def installed_version():
    try:
        with open(os.path.realpath(__file__) + ".version", encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return "0.0.0-demo"


def setup():
    steps = [("检查 Git", "git 已在"), ("准备助理", "演示版，不连模型"), ("示例数据", "3 份")]
    for label, note in steps:
        say("  … %s  正在做" % label)
        time.sleep(0.8)
        say("  ✓ %s  %s" % (label, note))
    return 0


class Turns:
    """The assistant turns now answering."""

    def __init__(self):
        self._lock = threading.Lock()
        self._running = 0
        self.asked = 0

    def __enter__(self):
        with self._lock:
            self._running += 1
            self.asked += 1

    def __exit__(self, *_):
        with self._lock:
            self._running -= 1

    def running(self):
        with self._lock:
            return self._running


TURNS = Turns()


def answer_for(prompt):
    return ("这是演示助理，不连任何模型，只为让你试试外壳。你问的是：“%s”。"
            "回答还在一字一字地来，这时关窗口，外壳会先问你要不要打断它；"
            "选“等它回完”，窗口就留着。" % prompt)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send_body(self, body, kind, extra=()):
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/health":
            self.send_body(json.dumps({"turns": TURNS.running()}).encode(), "application/json")
        elif self.path == "/report":
            stamp = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
            body = ("演示报告（DEMO ONLY）\n生成于 %s\n这一轮服务里助理回答了 %d 个问题。\n"
                    % (stamp, TURNS.asked)).encode()
            self.send_body(body, "text/plain; charset=utf-8",
                           [("Content-Disposition", 'attachment; filename="demo-report.txt"')])
            record("report")
        elif self.path == "/":
            self.send_body(PAGE.encode(), "text/html; charset=utf-8")
        else:
            self.send_error(404)

    def do_POST(self):
        if self.path != "/ask":
            self.send_error(404)
            return
        # JSON only: a page of another site cannot post one without asking first.
        length = int(self.headers.get("Content-Length") or 0)
        if self.headers.get("Content-Type") != "application/json" or not 0 < length <= MAX_PROMPT:
            self.send_error(400)
            return
        try:
            prompt = str(json.loads(self.rfile.read(length))["prompt"]).strip()[:500]
        except (ValueError, KeyError, TypeError):
            self.send_error(400)
            return
        seconds = float(os.environ.get("CIRRIX_DEMO_ANSWER_SECONDS", "6"))
        text = answer_for(prompt or "（空）")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        with TURNS:
            record("asked")
            for ch in text:
                data = ch.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                time.sleep(seconds / len(text))
            self.wfile.write(b"0\r\n\r\n")
        record("answered")

    def log_message(self, *args):
        pass


def serve(port):
    say("  … 启动服务")
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as e:
        if e.errno == errno.EADDRINUSE:
            say("port %d is taken" % port, sys.stderr)
            return 3
        raise
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    actual = server.server_address[1]
    say("  ✓ 启动服务  127.0.0.1:%d" % actual)
    say("ok http://127.0.0.1:%d/" % actual)
    sys.stdin.read()
    return 0


def main(args):
    if args == ["--version"]:
        say("cirrix " + installed_version())
        return 0
    if args == ["setup", "--no-serve", "--no-input"]:
        return setup()
    if len(args) == 6 and args[0] == "serve" and args[1:3] == ["--host", "127.0.0.1"] \
            and args[3] == "--port" and args[5] == "--until-stdin-closes":
        return serve(int(args[4]))
    say("cirrix: unknown command: " + " ".join(args), sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
