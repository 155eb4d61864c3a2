// The startup page: mirrors the shell's splash model. Everything it shows arrives as events
// on its channel; every text is set as text, never as markup.
const api = globalThis.ostrin;  // the host's page API: invoke(command, args), Channel

// A Map, so that a mark named like an object member ("toString") gets no colour class.
const markClass = new Map([
  ["✓", "m-ok"], ["✗", "m-bad"], ["!", "m-wait"], ["…", "m-busy"], ["↓", "m-busy"],
]);
// What a screen reader says for a mark; any other mark is read as it stands.
const markName = new Map([
  ["✓", "完成"], ["✗", "失败"], ["!", "注意"], ["…", "进行中"], ["↓", "下载中"],
]);

const rowsList = document.getElementById("rows");
const statusText = document.getElementById("status");
const elapsedText = document.getElementById("elapsed");
const problemSection = document.getElementById("problem");
const problemText = document.getElementById("problem-text");
const retryButton = document.getElementById("retry");
const webview2Button = document.getElementById("webview2");
const openLogButton = document.getElementById("open-log");

// The shell keeps as many rows; a page that is sent one more drops its oldest as well.
const maxRows = 200;
const rows = new Map();
let startedAt = Date.now();
let clock = null;

// The shell sends 0 when it knows no start time: no clock then, not the time since 1970.
function clockKnown() {
  return Number.isFinite(startedAt) && startedAt > 0;
}

function showElapsed() {
  if (!clockKnown()) {
    elapsedText.textContent = "";
    return;
  }
  const seconds = Math.max(0, Math.floor((Date.now() - startedAt) / 1000));
  const m = Math.floor(seconds / 60);
  const ss = String(seconds % 60).padStart(2, "0");
  elapsedText.textContent = `已用 ${m}:${ss}`;
}

function startClock() {
  if (clock !== null) clearInterval(clock);
  clock = null;
  showElapsed();
  if (clockKnown()) clock = setInterval(showElapsed, 1000);
}

// One last update even when the clock already stands: a snapshot may bring a new startedAt.
function stopClock() {
  if (clock !== null) clearInterval(clock);
  clock = null;
  showElapsed();
}

function showRow({ mark, label, note }) {
  let item = rows.get(label);
  if (!item) {
    item = document.createElement("li");
    for (const part of ["mark", "label", "note"]) {
      const span = document.createElement("span");
      span.className = part;
      item.append(span);
    }
    item.firstChild.setAttribute("role", "img");
    rows.set(label, item);
    rowsList.append(item);
    if (rows.size > maxRows) {
      const [oldest, oldestItem] = rows.entries().next().value;
      rows.delete(oldest);
      oldestItem.remove();
    }
  }
  const [markSpan, labelSpan, noteSpan] = item.children;
  markSpan.textContent = mark;
  markSpan.className = markClass.has(mark) ? `mark ${markClass.get(mark)}` : "mark";
  markSpan.setAttribute("aria-label", markName.has(mark) ? markName.get(mark) : mark);
  labelSpan.textContent = label;
  noteSpan.textContent = note;
}

function showProblem(problem) {
  if (!problem) {
    problemSection.hidden = true;
    return;
  }
  problemSection.hidden = false;
  stopClock();
  problemText.textContent = problem.text;
  retryButton.hidden = !problem.retry;
  webview2Button.hidden = !problem.webview2;
  openLogButton.hidden = false;
  // The keyboard starts on what the problem offers first.
  [retryButton, webview2Button, openLogButton].find((button) => !button.hidden).focus();
}

function showRows(list) {
  rows.clear();
  rowsList.replaceChildren();
  for (const row of list) showRow(row);
}

export function apply(event) {
  switch (event.kind) {
    case "snapshot":
      statusText.textContent = event.status;
      showRows(event.rows);
      startedAt = event.startedAt;
      if (event.problem) stopClock();
      else startClock();
      showProblem(event.problem);
      break;
    case "status":
      statusText.textContent = event.text;
      break;
    case "row":
      showRow(event.row);
      break;
    case "rows":
      showRows(event.rows);
      break;
    case "problem":
      showProblem(event.problem);
      break;
    default:
      break;
  }
}

export function broken(error) {
  console.error(error);
  showProblem({ text: "桌面 App 出错了：退出再打开试试", retry: false, webview2: false });
}

function call(command, args) {
  Promise.resolve()
    .then(() => api.invoke(command, args))
    .catch(broken);
}

// On load: the channel, attach (its rejection, or a missing page API, goes to broken after
// the clock started), the clock, the buttons.
let attached;
try {
  const channel = new api.Channel();
  channel.onmessage = (message) =>
    apply(typeof message === "string" ? JSON.parse(message) : message);
  attached = Promise.resolve(api.invoke("attach", { onEvent: channel }));
} catch (error) {
  attached = Promise.reject(error);
}
attached.catch(broken);
startClock();
retryButton.addEventListener("click", () => call("retry"));
openLogButton.addEventListener("click", () => call("open_log"));
webview2Button.addEventListener("click", () => call("open_webview2_download"));
