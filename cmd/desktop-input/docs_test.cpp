// The documents (the README and docs/) against the code and the built
// helper: the figures they give, the error codes, the exit statuses, the
// README's layout against the folders, their links, and their example
// sessions run against the helper on a private Xvfb with the answers
// compared. Every check reads a table below: a new figure, code or example
// section is a row there.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/controller.h"
#include "desktopinput/input.h"
#include "desktopinput/json_writer.h"
#include "desktopinput/loop.h"
#include "desktopinput/mac/mac_adapter_darwin.h"
#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/key_names_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"
#include "desktopinput/wayland/wlroots_adapter_linux.h"
#include "desktopinput/x11/server_deadline_linux.h"
#include "desktopinput/x11/server_peer_linux.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EnvironmentWithDisplay;
using testing::HelperPath;
using testing::Xvfb;

const std::filesystem::path kSource = DESKTOPINPUT_SOURCE_DIR;

// The README and every document under docs/, as paths from the source root.
std::vector<std::string> Documents() {
  std::vector<std::string> out = {"README.md"};
  for (const auto& entry : std::filesystem::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md")
      out.push_back("docs/" + entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Document(const std::string& name) {
  std::ifstream in(kSource / name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text with every run of white space made one space, as Markdown reads
// it, so that a phrase is found wherever the lines break.
std::string Flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// From the heading line `heading` (e.g. "## Layout") to the next heading of
// the same or a higher level; empty when there is no such heading.
std::string Section(const std::string& doc, const std::string& heading) {
  const std::size_t level = heading.find(' ');
  std::istringstream in(doc);
  std::string out;
  bool inside = false;
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("#")) {
      const std::size_t l = line.find(' ');
      if (inside && l != std::string::npos && l <= level) break;
      if (line == heading) inside = true;
    }
    if (inside) out += line + "\n";
  }
  return out;
}

// The characters of the prose the X11 figures were measured with, fewest and
// most, over the scripts a US layout lacks.
std::pair<std::size_t, std::size_t> ProseCharacters() {
  std::size_t fewest = SIZE_MAX;
  std::size_t most = 0;
  for (const char* script : {"zh", "ja", "ru", "el"}) {
    const std::string text =
        Document(std::string("internal/desktopinput/testing/prose/") + script + ".txt");
    // UTF-8: every byte but a continuation byte starts a character.
    const auto n = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
    fewest = std::min(fewest, n);
    most = std::max(most, n);
  }
  return {fewest, most};
}

// The figures the documents give, each as the code defines it. "{}" stands
// for the figure; the phrase is found with white space flattened.
TEST(Documents, GiveTheFiguresTheCodeDefines) {
  const std::string line_limit = std::to_string(kLineBuffer - 1);
  const std::string buffer = std::to_string(kLineBuffer);
  const std::string window =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kHeartbeatWindow).count());
  const std::string tick = std::to_string(kTickPeriod.count());
  const std::string keys = std::to_string(AcceptedKeyNames().size());
  const std::string server = std::to_string(kServerDeadline.count());
  const std::string server_looked = std::to_string((kServerDeadline + kServerLook).count());
  const std::string command_waits =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCommandWaitLimit).count());
  const auto [fewest, most] = ProseCharacters();
  const struct {
    const char* doc;
    const char* phrase;
    std::string figure;
  } rows[] = {
      {"README.md", "one line of at most {} bytes", line_limit},
      {"README.md", "heartbeats keep coming (at least every {} s)", window},
      {"README.md", "`version` ({})", std::to_string(kVersion)},
      {"README.md", "the reader's buffer holds at most {} bytes", buffer},
      {"docs/protocol.md", "A line may hold **at most {} bytes**", line_limit},
      {"docs/protocol.md", "its read buffer holds at most {} bytes", buffer},
      {"docs/protocol.md", "key names to release, at most {} |", std::to_string(kMaxCleanupKeys)},
      {"docs/protocol.md", "buttons to release, at most {}, each 0, 1 or 2",
       std::to_string(kMaxCleanupButtons)},
      {"docs/protocol.md", "\\|`dx`\\| ≤ {}, \\|`dy`\\| ≤ {} pixels",
       std::to_string(static_cast<int>(kMaxWheelPixels))},
      {"docs/protocol.md", "| `text` | `text` | 1 to {} bytes of UTF-8",
       std::to_string(kMaxTextBytes)},
      {"docs/protocol.md", "`heartbeat` **at least every {} seconds**", window},
      {"docs/protocol.md", "the helper checks every {} ms", tick},
      {"docs/protocol.md", "| `version` | yes | protocol version, `{}` |",
       std::to_string(kVersion)},
      {"docs/protocol.md", "one of the [{} key names]", keys},
      {"docs/protocol.md", "The {} accepted names", keys},
      // What a command waits for an X server that does not answer.
      {"docs/protocol.md", "a command waits {} ms for a stopped, gone, hung or remote server",
       server},
      {"docs/protocol.md", "({} ms when the first look at a local one", server_looked},
      {"docs/protocol.md", "and {} s for a local one that keeps running", command_waits},
      {"docs/x11.md", "hung-asleep local server costs one command {} ms", server},
      {"docs/x11.md", "({} ms when the first look saw it running)", server_looked},
      {"docs/x11.md", "a local one that keeps running without answering {} s", command_waits},
      // The prose the typing figures were measured with.
      {"docs/x11.md", "Greek on a US layout, {} to", std::to_string(fewest)},
      {"docs/x11.md", "to {} characters of up to", std::to_string(most)},
      // What of a refused text can still arrive.
      {"docs/protocol.md", "On a wlroots compositor a round is at most {} characters",
       std::to_string(kTextRoundCharacters)},
      {"docs/protocol.md", "(on a wlroots compositor {} characters,",
       std::to_string(kTextRoundCharacters)},
      {"docs/wayland.md", "A text goes out in rounds of at most {} characters",
       std::to_string(kTextRoundCharacters)},
      {"docs/wayland.md", "at most the round in flight, {} characters, arrives",
       std::to_string(kTextRoundCharacters)},
      {"docs/protocol.md", "macOS posts it as presses of at most {} UTF-16 units",
       std::to_string(kMaxTextUnits)},
  };
  for (const auto& r : rows) {
    std::string phrase = r.phrase;
    for (std::size_t at; (at = phrase.find("{}")) != std::string::npos;) {
      phrase.replace(at, 2, r.figure);
    }
    EXPECT_NE(Flat(Document(r.doc)).find(phrase), std::string::npos) << r.doc << ": " << phrase;
  }
}

// The key names table lists exactly the names the helper accepts.
TEST(Documents, ListTheKeyNamesTheHelperAccepts) {
  const std::string table = Section(Document("docs/protocol.md"), "## Key names");
  std::set<std::string> listed;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| ") || line.starts_with("| Group")) continue;
    const std::string names = line.substr(line.find('|', 1));
    const std::regex name("`([A-Za-z0-9]+)`");
    for (std::sregex_iterator m(names.begin(), names.end(), name), end; m != end; ++m) {
      listed.insert((*m)[1]);
    }
  }
  for (const std::string& n : listed) EXPECT_TRUE(KeyCode(n)) << n << " is listed but refused";
  const std::vector<std::string> accepted = AcceptedKeyNames();
  EXPECT_EQ(listed, std::set<std::string>(accepted.begin(), accepted.end()));
}

// Every error code the helper can answer is in the protocol's table and in
// the README's list, and neither names another.
TEST(Documents, ListEveryErrorCodeAndNoOther) {
  std::set<std::string> codes;
  for (int c = static_cast<int>(ErrorCode::kInvalidOperation);
       c <= static_cast<int>(ErrorCode::kDisplayChanged); ++c) {
    codes.insert(std::string(ErrorText(static_cast<ErrorCode>(c))));
  }
  ASSERT_EQ(codes.size(), 8u);
  const std::string table = Section(Document("docs/protocol.md"), "## Error codes");
  std::set<std::string> rows;
  const std::regex row("\n\\| `([a-z_]+)` \\|");
  for (std::sregex_iterator m(table.begin(), table.end(), row), end; m != end; ++m) {
    rows.insert((*m)[1]);
  }
  EXPECT_EQ(rows, codes);

  const std::string readme = Flat(Document("README.md"));
  const std::size_t from = readme.find("a failure carries one `error` code: ");
  ASSERT_NE(from, std::string::npos);
  const std::string list = readme.substr(from, readme.find('.', from) - from);
  std::set<std::string> listed;
  const std::regex code("`([a-z_]+)`");
  for (std::sregex_iterator m(list.begin(), list.end(), code), end; m != end; ++m) {
    if ((*m)[1] != "error") listed.insert((*m)[1]);
  }
  EXPECT_EQ(listed, codes);
}

// The exit statuses table of the protocol, each row brought about.
TEST(Documents, ExitStatusesAreTheHelpers) {
  enum class End { kCloseInput, kEndingLine, kCloseOutput, kSignal };
  const struct {
    const char* row;  // the table row, up to its status
    End end;
    int signal_number;
    int exit_code;  // when it exits
  } rows[] = {
      {"| standard input ended, or a line that ends the stream | everything, by the helper; "
       "borrowed keycodes given back | 0 |",
       End::kCloseInput, 0, 0},
      {"| standard input ended, or a line that ends the stream | everything, by the helper; "
       "borrowed keycodes given back | 0 |",
       End::kEndingLine, 0, 0},
      {"| a response could not be written (the output closed, also when closed at start) | "
       "everything, by the helper | 1 |",
       End::kCloseOutput, 0, 1},
  };
  // The row of the signals that end the helper in order, each one brought about.
  const std::string ending_signals =
      "| `SIGTERM`, `SIGINT`, `SIGHUP`, `SIGQUIT`, `SIGUSR1`, `SIGUSR2`, `SIGALRM`, `SIGVTALRM`, "
      "`SIGPROF`, `SIGXCPU`, `SIGXFSZ`; on Linux also `SIGPOLL`, `SIGPWR`, `SIGSTKFLT` and the "
      "real-time signals | everything, by the helper, before it dies | killed by that signal |";
  const std::string killed =
      "| `SIGKILL`, the out-of-memory killer | X11, macOS: everything, by the watcher, within "
      "milliseconds; wlroots: the keys by the compositor, the buttons by the watcher, within a "
      "second | killed by `SIGKILL` |";
  struct Row {
    std::string row;
    End end;
    int signal_number;
    int exit_code;
  };
  std::vector<Row> all;
  for (const auto& r : rows) all.push_back({r.row, r.end, r.signal_number, r.exit_code});
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN}) {
    all.push_back({ending_signals, End::kSignal, sig, 0});
  }
  all.push_back({killed, End::kSignal, SIGKILL, 0});
  const std::string protocol = Flat(Document("docs/protocol.md"));
  for (const auto& r : all) {
    SCOPED_TRACE(r.row);
    EXPECT_NE(protocol.find(r.row), std::string::npos);
    // No display: nothing here posts input.
    ChildProcess p(HelperPath(), {"DISPLAY=", "WAYLAND_DISPLAY="});
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.Write("{\"id\":1,\"op\":\"stop\"}\n"));
    ASSERT_TRUE(p.ReadLine(10s).has_value()) << "the helper did not answer";
    switch (r.end) {
      case End::kCloseInput:
        p.CloseStdin();
        break;
      case End::kEndingLine:
        ASSERT_TRUE(p.Write("\n"));
        break;
      case End::kCloseOutput:
        p.CloseStdout();
        ASSERT_TRUE(p.Write("{\"id\":2,\"op\":\"stop\"}\n"));
        break;
      case End::kSignal:
        ASSERT_EQ(kill(p.Pid(), r.signal_number), 0);
        break;
    }
    const std::optional<int> status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "the helper did not end";
    if (r.end == End::kSignal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == r.signal_number) << *status;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == r.exit_code) << *status;
    }
  }
  const std::string endings = Flat(Document("docs/endings.md"));
  // The table of endings on X11 says the same of the exits.
  EXPECT_NE(endings.find("| its input ends (the parent closed it or died), or a line that ends the "
                         "stream | everything, by the helper, and lent keycodes given back | 0 |"),
            std::string::npos);
  EXPECT_NE(endings.find("| a response cannot be written (the output closed, also closed at start) "
                         "| everything, by the helper | 1 |"),
            std::string::npos);
}

// The README's layout names folders that exist, and every folder of the
// root and of the core is named there.
TEST(Documents, LayoutNamesEveryFolder) {
  const std::string layout = Section(Document("README.md"), "## Layout");
  const std::size_t open = layout.find("```\n");
  ASSERT_NE(open, std::string::npos);
  const std::string block = layout.substr(open + 4, layout.find("```", open + 4) - open - 4);
  std::set<std::string> named;
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w && w.ends_with('/');) named.insert(w);
  }
  for (const std::string& folder : named) {
    EXPECT_TRUE(std::filesystem::is_directory(kSource / folder)) << folder << " is not a folder";
  }
  // What a checkout holds besides: hidden folders and the build trees.
  auto ignored = [](const std::string& name) {
    return name.starts_with('.') || name.starts_with("build") || name == "out";
  };
  for (const char* parent : {"", "internal/desktopinput/"}) {
    for (const auto& entry : std::filesystem::directory_iterator(kSource / parent)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_directory() || ignored(name)) continue;
      const std::string folder = std::string(parent) + name + "/";
      // A folder is named itself or through the folders in it.
      const bool listed = std::any_of(named.begin(), named.end(),
                                      [&](const std::string& n) { return n.starts_with(folder); });
      EXPECT_TRUE(listed) << folder << " is missing from the README's layout";
    }
  }
}

// The anchor a Markdown renderer gives a heading: lower case, spaces as
// '-', punctuation other than '-' and '_' dropped (letters beyond ASCII kept).
std::string Anchor(const std::string& heading) {
  std::string out;
  for (const char c : heading.substr(heading.find(' ') + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == '-' || c == '_') {
      out += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

std::set<std::string> Anchors(const std::string& doc) {
  std::set<std::string> out;
  std::istringstream in(doc);
  bool fenced = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("#")) out.insert(Anchor(line));
  }
  return out;
}

// Every relative link of the documents names a file or folder of the
// repository, and its fragment a heading of the document it names, so that
// moving a section elsewhere cannot leave a link behind.
TEST(Documents, LinksNameFilesAndHeadingsThatExist) {
  const std::regex link(R"(\]\(([^)\s]+)\))");
  for (const std::string& doc : Documents()) {
    const std::string text = Document(doc);
    const std::filesystem::path dir = std::filesystem::path(doc).parent_path();
    for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
      const std::string target = (*m)[1];
      if (target.find("://") != std::string::npos || target.starts_with("mailto:")) continue;
      const std::size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const std::filesystem::path path = file.empty() ? std::filesystem::path(doc) : dir / file;
      SCOPED_TRACE(doc);
      SCOPED_TRACE(target);
      ASSERT_TRUE(std::filesystem::exists(kSource / path)) << path << " does not exist";
      if (hash == std::string::npos) continue;
      EXPECT_TRUE(
          Anchors(Document(path.lexically_normal().string())).contains(target.substr(hash + 1)))
          << "no such heading in " << path;
    }
  }
}

// --- The example sessions ---------------------------------------------------

// One example section: where it is and how it is run. A section continues
// an earlier session when `setup` is given (its lines are sent first and
// must succeed); `pause` is waited after each code block but the last.
struct Example {
  const char* doc;
  const char* heading;
  int monitors = 1;                     // the Xvfb's monitors, 1 or 2
  std::vector<std::string> setup = {};  // lines sent first, each answered ok
  std::chrono::milliseconds pause = 0ms;
  const char* not_run = nullptr;  // why it cannot run here
  // Whether its displays are those of the server the test starts, sent and
  // expected as printed: an example for a server started as it shows.
  bool as_printed = false;
};

void PrintTo(const Example& e, std::ostream* os) { *os << e.doc << ": " << e.heading; }

const std::string kDisplay1 = R"({"id":"1","x":0,"y":0,"width":1440,"height":900})";

std::vector<Example> Examples() {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatWindow);
  return {
      {.doc = "README.md", .heading = "## The protocol in brief"},
      // Its Xvfb is started as the tests start theirs.
      {.doc = "docs/x11.md", .heading = "# Linux (X11)", .as_printed = true},
      {.doc = "docs/protocol.md", .heading = "### A remote viewer types and clicks", .monitors = 2},
      {.doc = "docs/protocol.md",
       .heading = "### No permission yet",
       .not_run = "the user grants the permission between its two parts (macOS)"},
      {.doc = "docs/protocol.md",
       .heading = "## Consent the desktop remembers",
       .not_run = "the token comes from GNOME 48's portal (the portal test "
                  "ConsentRememberedThroughItsTokenIsNotAskedAgain runs it there)"},
      // Armed before; the window runs out between the two parts (an input
      // 3 s after the arm is refused whether or not the helper's own check
      // came first).
      {.doc = "docs/protocol.md",
       .heading = "### The heartbeat stops",
       .setup = {R"({"id":4,"op":"arm","display":)" + kDisplay1 + "}"},
       .pause = window + 300ms},
      {.doc = "docs/protocol.md", .heading = "### Moves out of order, and a bad event"},
      {.doc = "docs/protocol.md", .heading = "### A viewer leaves while holding keys"},
      {.doc = "docs/protocol.md", .heading = "### A line the helper cannot take"},
  };
}

// The code blocks of a section that hold a session: lines sent ("> ") and
// received ("< "), in order.
std::vector<std::vector<std::string>> SessionBlocks(const std::string& section) {
  std::vector<std::vector<std::string>> blocks;
  std::istringstream in(section);
  bool fenced = false;
  std::vector<std::string> block;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      if (fenced && !block.empty()) blocks.push_back(block);
      block.clear();
      fenced = !fenced;
      continue;
    }
    if (fenced && (line.starts_with("> {") || line.starts_with("< {"))) block.push_back(line);
  }
  return blocks;
}

// A section's text before its first subsection.
std::string OwnText(const std::string& section) {
  std::istringstream in(section);
  std::string out;
  bool fenced = false;
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("#") && !first) break;
    first = false;
    out += line + "\n";
  }
  return out;
}

// Every section of the documents that holds a session is in the table, so
// that a new example is run (or says why not) rather than left unchecked.
TEST(Documents, EveryExampleSessionIsInTheTable) {
  std::set<std::pair<std::string, std::string>> known;
  for (const Example& e : Examples()) known.emplace(e.doc, e.heading);
  for (const std::string& doc : Documents()) {
    const std::string text = Document(doc);
    std::istringstream in(text);
    bool fenced = false;
    std::vector<std::string> headings;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("```")) fenced = !fenced;
      if (!fenced && line.starts_with("#")) headings.push_back(line);
    }
    for (const std::string& h : headings) {
      const std::string own = OwnText(Section(text, h));
      if (!SessionBlocks(own).empty()) {
        EXPECT_TRUE(known.contains({doc, h})) << doc << ": " << h << " holds a session";
      }
    }
  }
}

// The display records of a text, in order of first appearance.
std::vector<std::string> DisplayRecords(const std::string& text) {
  const std::regex record(
      R"(\{"id":"[0-9]+","x":-?[0-9.]+,"y":-?[0-9.]+,"width":[0-9.]+,"height":[0-9.]+\})");
  std::vector<std::string> out;
  for (std::sregex_iterator m(text.begin(), text.end(), record), end; m != end; ++m) {
    if (std::find(out.begin(), out.end(), m->str()) == out.end()) out.push_back(m->str());
  }
  return out;
}

std::string ReplaceAll(std::string s, const std::map<std::string, std::string>& with) {
  for (const auto& [from, to] : with) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

class ExampleSession : public ::testing::TestWithParam<Example> {};

// Runs the section's session against the helper on a private Xvfb. The
// documents' displays are those of a Mac, unless the example is printed for
// such a server; each stands for the server's monitor of the same rank (in
// order of first appearance), its record replaced by that monitor's in what
// is sent and what is expected.
TEST_P(ExampleSession, AnswersAsDocumented) {
  const Example& e = GetParam();
  if (e.not_run) GTEST_SKIP() << e.not_run;
  const std::string section = Section(Document(e.doc), e.heading);
  ASSERT_FALSE(section.empty()) << e.heading << " is not in " << e.doc;
  const std::vector<std::vector<std::string>> blocks = SessionBlocks(section);
  ASSERT_FALSE(blocks.empty()) << "no session in " << e.heading;

  Xvfb x;
  ASSERT_TRUE(x.Started());
  if (e.monitors == 2) {
    ASSERT_EQ(x.Run({"xrandr", "--setmonitor", "left", "640/100x800/100+0+0", "screen"}), 0);
    ASSERT_EQ(x.Run({"xrandr", "--setmonitor", "right", "640/100x700/100+640+100", "none"}), 0);
  }
  const std::vector<std::string> env = EnvironmentWithDisplay(x.DisplayName());
  std::vector<std::string> monitors;
  {
    ChildProcess probe(HelperPath(), env);
    ASSERT_TRUE(probe.Write("{\"id\":1,\"op\":\"probe\"}\n"));
    monitors = DisplayRecords(probe.ReadLine(10s).value_or(""));
  }
  ASSERT_EQ(monitors.size(), static_cast<std::size_t>(e.monitors));
  std::string all;
  for (const std::string& l : e.setup) all += l + "\n";
  for (const auto& b : blocks) {
    for (const std::string& l : b) all += l + "\n";
  }
  const std::vector<std::string> documented = DisplayRecords(all);
  ASSERT_LE(documented.size(), monitors.size()) << "more displays than the server has";
  std::map<std::string, std::string> as_served;
  for (std::size_t i = 0; i < documented.size(); ++i) {
    if (e.as_printed) {
      EXPECT_EQ(documented[i], monitors[i]) << "the server lists another display";
    } else {
      as_served[documented[i]] = monitors[i];
    }
  }

  ChildProcess h(HelperPath(), env);
  for (const std::string& l : e.setup) {
    ASSERT_TRUE(h.Write(ReplaceAll(l, as_served) + "\n"));
    const std::string answer = h.ReadLine(10s).value_or("(no answer)");
    ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << l << " -> " << answer;
  }
  bool last_unanswered = false;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (const std::string& l : blocks[b]) {
      const std::string text = ReplaceAll(l.substr(2), as_served);
      if (l.starts_with("> ")) {
        ASSERT_TRUE(h.Write(text + "\n")) << text;
        last_unanswered = true;
      } else {
        EXPECT_EQ(h.ReadLine(10s).value_or("(no answer)"), text);
        last_unanswered = false;
      }
    }
    if (b + 1 < blocks.size()) std::this_thread::sleep_for(e.pause);
  }
  // A session that ends on an unanswered line ended the stream: the helper
  // says nothing more and exits 0; any other ends when its input does.
  if (!last_unanswered) h.CloseStdin();
  EXPECT_EQ(h.ReadAllStdout(10s), "");
  EXPECT_EQ(h.ExitCode(10s), 0);
  EXPECT_EQ(h.ReadAllStderr(1s), "");
}

std::string ExampleName(const ::testing::TestParamInfo<Example>& info) {
  std::string name = std::string(info.param.doc) + "_" + info.param.heading;
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Documents, ExampleSession, ::testing::ValuesIn(Examples()), ExampleName);

}  // namespace
}  // namespace desktopinput
