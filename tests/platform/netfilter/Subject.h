#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace velto::testing {

// A program run as a process to identify: it reads its standard input, so it lives until the
// subject is destroyed and closes that input.
class Subject {
 public:
  explicit Subject(const std::string& executable) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    char* envp[] = {nullptr};
    if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    input_ = in[1];
  }
  ~Subject() { end(); }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  pid_t pid() const { return pid_; }

  // Closes its input and waits until it has exited.
  void end() {
    if (input_ >= 0) ::close(input_), input_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0), pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace velto::testing
