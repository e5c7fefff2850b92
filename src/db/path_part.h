// Path-element replacement: puts a real folder in place of a placeholder such as "{RUNDIR}".
// Pure and safe from any task.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kx::db {

// s with the first occurrence of part replaced by repl as a path element, the result cleaned
// lexically; s itself when part is empty or absent.
std::string ReplacePathPart(const std::string& s, const std::string& part, const std::string& repl);
std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& list, const std::string& part,
    const std::string& repl);

}  // namespace kx::db
