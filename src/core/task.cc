#include "core/task.h"

#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kx {

namespace {

void DefaultFault(const std::string& task, const std::string& what) {
  std::fprintf(stderr, "panic: task %s: %s\n", task.c_str(), what.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

std::atomic<TaskFaultHandler> fault_handler{&DefaultFault};

void RunGuarded(const std::string& name, const std::function<void()>& body) {
  SetCurrentTaskName(name);
  try {
    body();
  } catch (const std::exception& e) {
    fault_handler.load()(name, e.what());
  } catch (...) {
    fault_handler.load()(name, "unknown fault");
  }
}

}  // namespace

void SetTaskFaultHandler(TaskFaultHandler h) { fault_handler.store(h ? h : &DefaultFault); }

void SetCurrentTaskName(const std::string& name) {
  // Linux allows 15 bytes plus the terminator.
  std::string n = name.substr(0, 15);
#if defined(__FreeBSD__)
  pthread_set_name_np(pthread_self(), n.c_str());
#else
  pthread_setname_np(pthread_self(), n.c_str());
#endif
}

void Go(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    RunGuarded(name, body);
  }).detach();
}

Task::Task(std::string name, std::function<void()> body)
    : thread_([name = std::move(name), body = std::move(body)] { RunGuarded(name, body); }) {}

Task::~Task() { Join(); }

void Task::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace kx
