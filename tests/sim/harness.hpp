#pragma once
// Starts the simulator harness (kmsim) as a child process with pipes, reads
// its KEY=value facts and stops it by closing its stdin.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kmtest {

class Sim {
 public:
  explicit Sim(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec, so that another simulator started later does not hold
    // this one's stdin open (it would never see the end that stops it).
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      std::string path = KMSIM_PATH;
      argv.push_back(path.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    std::string line;
    while (readLine(line)) {
      if (line == "READY") {
        ready_ = true;
        break;
      }
      auto eq = line.find('=');
      if (eq != std::string::npos) facts_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~Sim() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_) fclose(out_);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ready() const { return ready_; }
  std::string get(const std::string& k) const {
    auto it = facts_.find(k);
    return it == facts_.end() ? std::string() : it->second;
  }
  std::string server() const { return get("SERVER"); }
  std::string fingerprint() const { return get("FINGERPRINT"); }

  // The simulator's own object model.
  boost::json::value facts() const {
    std::ifstream f(get("FACTS"));
    std::stringstream ss;
    ss << f.rdbuf();
    return boost::json::parse(ss.str());
  }
  // Calls per SOAP method and bytes sent, as the front counted them.
  boost::json::value stats() {
    std::string cmd = "stats\n";
    if (write(stdin_, cmd.data(), cmd.size()) < 0) return {};
    std::string line;
    while (readLine(line))
      if (line.rfind("STATS ", 0) == 0) return boost::json::parse(line.substr(6));
    return {};
  }
  int64_t calls(const std::string& method) {
    auto s = stats();
    // -1 means no statistics came; 0 means the method was not called.
    if (!s.is_object()) return -1;
    auto& c = s.at("calls").as_object();
    auto it = c.find(method);
    return it == c.end() ? 0 : it->value().as_int64();
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    if (!out_) return false;
    int ch;
    while ((ch = fgetc(out_)) != EOF) {
      if (ch == '\n') return true;
      line += static_cast<char>(ch);
    }
    return !line.empty();
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  bool ready_ = false;
  std::map<std::string, std::string> facts_;
};

}  // namespace kmtest
