// The $currentOp population of a scenario, encoded once when the scenario is loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"

namespace kx::fake_docdb {

struct OpPopulation {
  enum class Group : uint8_t { kActive, kIdle, kInternal, kExtra };
  struct Op {
    uint32_t offset = 0, length = 0;  // the encoded document within data
    Group group = Group::kExtra;
    uint32_t user = 0;  // index into users (active and idle operations)
    // Offsets within the document of the fields stamped per request; 0 where there is none:
    // the currentOpTime text, and a long runner's secs_running, microsecs_running and lock wait.
    uint32_t time_at = 0, secs_at = 0, micros_at = 0, wait_at = 0;
  };
  std::string data;
  std::vector<Op> ops;
  std::vector<std::string> users;
  int64_t long_running_us = 0;  // the long runners' running time when the scenario was loaded
};

std::shared_ptr<const OpPopulation> BuildOpPopulation(const Scenario& sc);

}  // namespace kx::fake_docdb
