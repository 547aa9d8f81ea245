// The built helper fed hostile input without a desktop to drive: floods of
// random bytes, a line that never ends, NUL bytes, deep nesting and invalid
// UTF-8. Each must end the stream (or be answered) exactly as the framing
// says, with exit status 0, nothing on standard error, and memory that stays
// small whatever the size of the input.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktopinput/testing/child_process.h"

namespace desktopinput {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ChildProcess;
using testing::HelperHasDesktop;
using testing::HelperPath;

// No X display, whatever the developer's session has. Under
// AddressSanitizer freed blocks wait in a quarantine of up to 256 MB before
// reuse, which would hide the helper's own footprint; the helper gets none.
std::vector<std::string> NoDesktop() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"DISPLAY=:2147483647", std::string("ASAN_OPTIONS=") +
                                     (asan ? std::string(asan) + ":" : "") +
                                     "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
}

constexpr std::size_t kChunk = std::size_t{64} * 1024;
constexpr std::size_t kHundredMegabytes = std::size_t{100} * 1024 * 1024;
// Far below the 100 MB some inputs carry: what the helper may take at its
// largest, sanitizer runtimes included.
constexpr long kMaxRssKiB = 48L * 1024;

// Fills chunk number `i` of a payload; false when the payload has ended.
using Payload = std::function<bool(std::size_t i, std::string& chunk)>;

Payload Bytes(std::string s) {
  return [s = std::move(s)](std::size_t i, std::string& chunk) {
    if (i > 0) return false;
    chunk = s;
    return true;
  };
}

// `total` bytes made by `fill` one chunk at a time, so that no test holds
// 100 MB at once.
Payload Generated(std::size_t total, std::function<void(std::size_t, std::string&)> fill) {
  return [total, fill = std::move(fill)](std::size_t i, std::string& chunk) {
    if (i * kChunk >= total) return false;
    chunk.assign(std::min(kChunk, total - i * kChunk), '\0');
    fill(i, chunk);
    return true;
  };
}

Payload RandomBytes(std::size_t total, std::uint64_t seed) {
  return Generated(total, [seed](std::size_t i, std::string& chunk) {
    std::mt19937_64 gen(seed + i);
    for (char& c : chunk) c = static_cast<char>(gen());
  });
}

// A line that starts like a command and never ends.
Payload EndlessLine(std::size_t total) {
  return Generated(total, [](std::size_t i, std::string& chunk) {
    std::fill(chunk.begin(), chunk.end(), 'a');
    if (i == 0) chunk.replace(0, 40, R"({"id":9,"op":"input","event":{"text":")");
  });
}

// The most memory any child this process has waited for ever held, in KiB.
long PeakChildRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(ru.ru_maxrss));
  return ru.ru_maxrss;
}

struct Outcome {
  std::string output;
  std::optional<int> exit;
  std::string error;
  std::size_t accepted = 0;  // bytes of the payload the pipe took
  bool all_written = false;
};

// Starts a helper, sends `before`, the payload and `after` from a writer
// thread, and collects everything it writes until it exits. The writer stops
// at the first refused write: once the helper is gone the pipe refuses.
Outcome Feed(const std::string& before, const Payload& payload, const std::string& after) {
  ChildProcess p(HelperPath(), NoDesktop());
  Outcome o;
  if (!p.Started()) return o;
  std::thread writer([&] {
    if (!p.Write(before)) return;
    std::string chunk;
    for (std::size_t i = 0; payload(i, chunk); ++i) {
      if (!p.Write(chunk)) return;
      o.accepted += chunk.size();
    }
    o.all_written = p.Write(after);
    p.CloseStdin();
  });
  o.output = p.ReadAllStdout(60s);
  o.exit = p.ExitCode(60s);
  o.error = p.ReadAllStderr(1s);
  writer.join();
  return o;
}

class Fault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

const char kFirst[] = "{\"id\":1,\"op\":\"stop\"}\n";
const std::string kFirstAnswer =
    Answer("{\"id\":1,\"ok\":true,\"version\":2,\"permission\":false}\n");
// Never answered when the line before it ends the stream.
const char kLast[] = "{\"id\":2,\"op\":\"stop\"}\n";
const std::string kLastAnswer =
    Answer("{\"id\":2,\"ok\":true,\"version\":2,\"permission\":false}\n");

TEST_F(Fault, FloodsEndTheStreamAtOnceWithoutBeingRead) {
  const struct {
    const char* name;
    Payload payload;
  } cases[] = {
      {"100 MB of random bytes", RandomBytes(kHundredMegabytes, 7)},
      {"a 100 MB line without a line feed", EndlessLine(kHundredMegabytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(kFirst, c.payload, kLast);
    EXPECT_EQ(o.output, kFirstAnswer);
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.error, "");
    // The helper left while the writer still had almost all of it to write:
    // it reads up to the line limit and no further.
    EXPECT_FALSE(o.all_written);
    EXPECT_LT(o.accepted, 1024u * 1024u);
  }
  EXPECT_LT(PeakChildRssKiB(), kMaxRssKiB);
}

// Lines that end the stream: the command before is answered, the one after
// never is.
TEST_F(Fault, HostileLinesEndTheStream) {
  const std::string deep_open(4000, '[');
  const std::string deep_pairs = std::string(2040, '[') + std::string(2040, ']');
  std::string deep_objects;
  while (deep_objects.size() < 4000) deep_objects += "{\"event\":";
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      // NUL bytes
      {"NUL after a command", std::string("{\"id\":3,\"op\":\"stop\"}\0\n", 22)},
      {"a line of NUL", std::string("\0\0\0\n", 4)},
      {"NUL inside a string", std::string("{\"id\":3,\"op\":\"st\0op\"}\n", 22)},
      {"NUL between members", std::string("{\"id\":3,\0\"op\":\"stop\"}\n", 22)},
      // Deep nesting inside known keys
      {"4000 open brackets in keys", "{\"keys\":" + deep_open + "\n"},
      {"2040 bracket pairs in buttons", "{\"buttons\":" + deep_pairs + "}\n"},
      {"4000 open brackets in a text", "{\"event\":{\"text\":" + deep_open + "\n"},
      {"nested objects in event", "{\"id\":3,\"event\":" + deep_objects + "\n"},
      {"open brackets in display", "{\"display\":" + deep_open + "\n"},
      {"4000 bracket pairs, over the limit",
       "{\"keys\":" + std::string(4000, '[') + std::string(4000, ']') + "}\n"},
      // Invalid UTF-8 outside strings, or where it breaks a string
      {"invalid bytes alone", "\xff\xfe\xfd\n"},
      {"invalid byte in a key", "{\"id\":3,\"o\xffp\":\"stop\"}\n"},
      {"invalid byte between members", "{\"id\":3,\xff\"op\":\"stop\"}\n"},
      {"invalid byte in a number", "{\"id\":3\xff,\"op\":\"stop\"}\n"},
      {"overlong quote leaves the string open", "{\"id\":3,\"op\":\"stop\xc0\xa2}\n"},
      {"invalid byte after the object", "{\"id\":3,\"op\":\"stop\"}\xc3\n"},
      {"a lead byte where a literal belongs", "{\"id\":3,\"event\":{\"down\":\xf4}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(kFirst, Bytes(c.line), kLast);
    EXPECT_EQ(o.output, kFirstAnswer);
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.error, "");
  }
  EXPECT_LT(PeakChildRssKiB(), kMaxRssKiB);
}

// Invalid UTF-8 inside a string is repaired, not refused: the line is a
// command like any other and the stream goes on.
TEST_F(Fault, InvalidUtf8InsideStringsIsAnswered) {
  const std::string invalid_op =
      Answer(",\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"invalid_operation\"}\n");
  const std::string not_armed =
      Answer(",\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"not_armed\"}\n");
  // With a desktop the arm gets past the permission to the display, which
  // is not listed.
  const std::string no_permission =
      HelperHasDesktop()
          ? ",\"ok\":false,\"version\":2,\"permission\":true,\"error\":\"display_mismatch\"}\n"
          : ",\"ok\":false,\"version\":2,\"permission\":false,\"error\":\"permission_required\"}\n";
  const struct {
    const char* name;
    std::string line;
    std::string answer;  // after {"id":3
  } cases[] = {
      {"lone continuation byte in op", "{\"id\":3,\"op\":\"st\x80op\"}", invalid_op},
      {"truncated sequence at the end of op", "{\"id\":3,\"op\":\"stop\xe2\x82\"}", invalid_op},
      {"encoded surrogate in op", "{\"id\":3,\"op\":\"\xed\xa0\x80stop\"}", invalid_op},
      {"escaped lone surrogate in op", "{\"id\":3,\"op\":\"\\ud800stop\"}", invalid_op},
      {"code point above U+10FFFF", "{\"id\":3,\"op\":\"\xf4\x90\x80\x80\"}", invalid_op},
      {"invalid text in an event",
       "{\"id\":3,\"op\":\"heartbeat\",\"event\":{\"type\":\"text\","
       "\"text\":\"\xc0\xaf\xf8\x88\x80\x80\x80\",\"code\":\"\xfe\"}}",
       not_armed},
      {"invalid key names to clean up", "{\"id\":3,\"op\":\"heartbeat\",\"keys\":[\"Key\xc1\"]}",
       not_armed},
      {"invalid display id to arm on",
       "{\"id\":3,\"op\":\"arm\",\"display\":{\"id\":\"1\xff\",\"width\":1,\"height\":1}}",
       no_permission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Feed(kFirst, Bytes(c.line + "\n"), kLast);
    std::string want = kFirstAnswer;
    want.append("{\"id\":3").append(c.answer).append(kLastAnswer);
    EXPECT_EQ(o.output, want);
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.error, "");
  }
  EXPECT_LT(PeakChildRssKiB(), kMaxRssKiB);
}

// Many lines at the limit keep the memory where a single one leaves it.
TEST_F(Fault, ManyLongLinesKeepMemoryFlat) {
  std::string line = "{\"id\":4,\"op\":\"heartbeat\",\"keys\":[";
  while (line.size() < 4080) line += "\"KeyA\",";
  line += "\"KeyB\"]}";
  line.resize(4095, ' ');
  line += '\n';
  constexpr std::size_t kLines = 5000;
  const Outcome o = Feed(kFirst,
                         Generated(kLines * line.size(),
                                   [&](std::size_t n, std::string& chunk) {
                                     for (std::size_t i = 0; i < chunk.size(); ++i) {
                                       chunk[i] = line[(n * kChunk + i) % line.size()];
                                     }
                                   }),
                         kLast);
  EXPECT_EQ(static_cast<std::size_t>(std::count(o.output.begin(), o.output.end(), '\n')),
            kLines + 2);
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.error, "");
  EXPECT_TRUE(o.all_written);
  EXPECT_LT(PeakChildRssKiB(), kMaxRssKiB);
}

}  // namespace
}  // namespace desktopinput
