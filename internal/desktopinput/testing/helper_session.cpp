#include "desktopinput/testing/helper_session.h"

namespace desktopinput::testing {

HelperSession::HelperSession(const std::vector<std::string>& env,
                             std::chrono::milliseconds answer_timeout)
    : HelperSession(std::vector<std::string>{HelperPath()}, env, answer_timeout) {}

HelperSession::HelperSession(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             std::chrono::milliseconds answer_timeout)
    : process_(argv, env), answer_timeout_(answer_timeout) {}

std::string HelperSession::Call(const std::string& members) {
  return Call(members, answer_timeout_);
}

std::string HelperSession::Call(const std::string& members, std::chrono::milliseconds timeout) {
  const std::string prefix = "{\"id\":" + std::to_string(++last_id_) + ",";
  if (!process_.Write(prefix + members + "}\n")) return "<no pipe>";
  std::string answer = process_.ReadLine(timeout).value_or("<no answer>");
  return answer.rfind(prefix, 0) == 0 ? answer.substr(prefix.size()) : answer;
}

std::string HelperSession::Input(const std::string& event) {
  return Call("\"op\":\"input\",\"event\":" + event);
}

std::vector<std::string> HelperSession::Displays() { return Displays(Call("\"op\":\"probe\"")); }

std::vector<std::string> HelperSession::Displays(const std::string& answer) {
  std::vector<std::string> out;
  const std::size_t at = answer.find("\"displays\":[");
  if (at == std::string::npos) return out;
  // A display object holds no object of its own, so each ends at the
  // first closing brace.
  for (std::size_t open = answer.find('{', at); open != std::string::npos;
       open = answer.find('{', open + 1)) {
    const std::size_t close = answer.find('}', open);
    if (close == std::string::npos) break;
    out.push_back(answer.substr(open, close - open + 1));
  }
  return out;
}

bool HelperSession::ArmOn(std::size_t index) {
  const std::vector<std::string> ds = Displays();
  return index < ds.size() && Call("\"op\":\"arm\",\"display\":" + ds[index]) == kOk;
}

}  // namespace desktopinput::testing
