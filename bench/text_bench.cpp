// How long the executable takes to type text on a private Xvfb: the text of
// 1024 bytes with the most distinct characters (574; on the server's US
// layout 95 of them are on its keys and 479 need a borrowed keycode), a
// text of 83 distinct characters no key carries, 1,000 characters of
// plain ASCII, 1,000 digits (the ten of them over and over), 20 distinct
// characters twice (more than the server's 19 spare keycodes, each coming
// back), and prose of several hundred characters in Chinese, Japanese,
// Russian, Greek and a mix with accents and emoji
// (internal/desktopinput/testing/prose/). Each is timed from the line sent
// to the answer read, which comes once the server has every key event.
// With a second executable given, both run side by side, alternating which
// goes first; a text that one of them fails shows as failed. With --sway,
// the same texts on a private headless sway (no client has the focus: the
// compositor handles every key and drops it), answered once the compositor
// has handled them.
//
// Usage: text_bench HELPER [OTHER_HELPER] [--runs N] [--sway]
// Prints one table on standard output; exits 1 when a helper could not
// start.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"
#include "desktopinput/testing/event_lines.h"
#include "desktopinput/testing/sway_test_util.h"
#include "desktopinput/testing/xvfb_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using desktopinput::testing::ChildProcess;
using desktopinput::testing::LongestText;
using desktopinput::testing::Sway;
using desktopinput::testing::TextEvent;
using desktopinput::testing::Xvfb;

std::u32string Cyrillic() {
  std::u32string text;
  for (char32_t c = 0x410; c < 0x410 + 83; ++c) text.push_back(c);
  return text;
}

std::u32string Ascii() {
  const std::u32string words =
      U"The quick brown fox, 42 times (really!), jumps over: \"lazy\" dogs? ";
  std::u32string text;
  while (text.size() < 1000) text += words;
  text.resize(1000);
  return text;
}

// Characters a keymap holds at once, over and over: after the first
// keymap, strokes only.
std::u32string Digits() {
  std::u32string text;
  while (text.size() < 1000) text.push_back(U'0' + static_cast<char32_t>(text.size() % 10));
  return text;
}

std::u32string Twice(char32_t first, int distinct) {
  std::u32string text;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < distinct; ++i) text.push_back(first + static_cast<char32_t>(i));
  }
  return text;
}

// A file of prose as code points; it holds only well-formed UTF-8.
std::u32string Prose(const char* name) {
  std::ifstream in(std::string(DESKTOPINPUT_PROSE_DIR) + "/" + name);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(c);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

class Helper {
 public:
  Helper(const std::string& path, const std::vector<std::string>& env) : p_(path, env) {}
  std::optional<std::string> Call(const std::string& members,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!p_.Write("{\"id\":" + std::to_string(++id_) + "," + members + "}\n")) return std::nullopt;
    return p_.ReadLine(timeout);
  }
  bool Ok(const std::string& members) {
    std::optional<std::string> r = Call(members);
    return r && r->find("\"ok\":true") != std::string::npos;
  }
  bool Arm() {
    std::optional<std::string> probe = Call(R"("op":"probe")");
    if (!probe) return false;
    std::size_t open = probe->find("\"displays\":[{");
    if (open == std::string::npos) return false;
    open += std::strlen("\"displays\":[");
    std::size_t close = probe->find('}', open);
    return Ok(R"("op":"arm","display":)" + probe->substr(open, close - open + 1));
  }
  // Milliseconds from the line sent to the answer, or a negative value when
  // the text failed.
  double Type(const std::u32string& text) {
    // Armed afresh, so the window starts here.
    if (!Arm()) return -1;
    auto t0 = Clock::now();
    std::optional<std::string> r = Call(R"("op":"input","event":)" + TextEvent(text));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return r && r->find("\"ok\":true") != std::string::npos ? ms : -1;
  }
  ChildProcess& Process() { return p_; }

 private:
  ChildProcess p_;
  int id_ = 0;
};

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> helpers;
  int runs = 5;
  bool on_sway = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sway") == 0) {
      on_sway = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      helpers.emplace_back(argv[i]);
    }
  }
  if (helpers.empty() || helpers.size() > 2) {
    std::fprintf(stderr, "usage: text_bench HELPER [OTHER_HELPER] [--runs N] [--sway]\n");
    return 1;
  }
  // Only the desktop asked for is started.
  std::optional<Xvfb> x;
  std::optional<Sway> sway;
  std::vector<std::string> env;
  if (on_sway) {
    sway.emplace();
    if (!sway->Started()) {
      std::fprintf(stderr, "text_bench: no headless sway %s\n", sway->Skipped().c_str());
      return 1;
    }
    env = sway->ClientEnvironment();
  } else {
    x.emplace();
    if (!x->Started()) {
      std::fprintf(stderr, "text_bench: no Xvfb\n");
      return 1;
    }
    env = {"DISPLAY=" + x->DisplayName()};
  }
  struct Case {
    const char* name;
    std::u32string text;
  };
  const Case cases[] = {
      {"1024 bytes, 574 distinct", LongestText()},
      {"83 distinct, none on a key", Cyrillic()},
      {"1000 characters of ASCII", Ascii()},
      {"1000 digits", Digits()},
      {"20 distinct twice", Twice(0x4E00, 20)},
      {"Chinese prose", Prose("zh.txt")},
      {"Japanese prose", Prose("ja.txt")},
      {"Russian prose", Prose("ru.txt")},
      {"Greek prose", Prose("el.txt")},
      {"prose with accents and emoji", Prose("mix.txt")},
  };
  // times[helper][case]
  std::vector<std::vector<std::vector<double>>> times(
      helpers.size(), std::vector<std::vector<double>>(std::size(cases)));
  for (int run = 0; run < runs; ++run) {
    for (std::size_t k = 0; k < helpers.size(); ++k) {
      std::size_t h = (k + static_cast<std::size_t>(run)) % helpers.size();
      Helper helper(helpers[h], env);
      if (!helper.Arm()) {
        std::fprintf(stderr, "text_bench: %s did not arm\n", helpers[h].c_str());
        return 1;
      }
      for (std::size_t c = 0; c < std::size(cases); ++c) {
        // Every keycode given back first: the text starts from a clean keymap.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // A failure disarms: noted, and the next text arms afresh.
        times[h][c].push_back(helper.Type(cases[c].text));
      }
      helper.Process().CloseStdin();
      helper.Process().ExitCode();
    }
  }
  std::printf("%d runs, medians [min..max]\n\n| text | %s |%s\n| --- | --- |%s\n", runs,
              helpers[0].c_str(), helpers.size() > 1 ? (" " + helpers[1] + " |").c_str() : "",
              helpers.size() > 1 ? " --- |" : "");
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    std::printf("| %s |", cases[c].name);
    for (std::size_t h = 0; h < helpers.size(); ++h) {
      const auto& t = times[h][c];
      const auto failed = std::count_if(t.begin(), t.end(), [](double ms) { return ms < 0; });
      if (failed > 0) {
        std::printf(" failed %d of %zu |", static_cast<int>(failed), t.size());
        continue;
      }
      Stats s = Of(t);
      double chars_per_s = static_cast<double>(cases[c].text.size()) / (s.median / 1000);
      std::printf(" %.0f ms [%.0f..%.0f], %.0f chars/s |", s.median, s.min, s.max, chars_per_s);
    }
    std::printf("\n");
  }
  return 0;
}
