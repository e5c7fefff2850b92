// Named tasks: every worker of the agent runs on its own thread with a name that shows up in
// debuggers and thread listings.
//
// Go starts a detached task, the usual way for workers that live as long as the process. Task
// is the joinable form, for tests and for callers that wait for a task to end.
//
// A fault (an exception) escaping a task body ends the process through the task fault handler:
// the default prints the fault and exits with status 2; process support installs its own.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace kx {

using TaskFaultHandler = void (*)(const std::string& task, const std::string& what);
void SetTaskFaultHandler(TaskFaultHandler h);

// Runs body on a new detached thread named name.
void Go(std::string name, std::function<void()> body);

class Task {
 public:
  Task() = default;
  Task(std::string name, std::function<void()> body);
  Task(Task&&) = default;
  Task& operator=(Task&&) = default;
  ~Task();  // joins

  void Join();
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

// Sets the calling thread's name (truncated to what the platform allows).
void SetCurrentTaskName(const std::string& name);

}  // namespace kx
