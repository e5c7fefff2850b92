// The command table: what the parser knows about each MongoDB command it may meet in the list of
// running operations. Keys are lower-case command names; the table is built once, on first use,
// and never changes, so lookups need no lock.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

namespace kx::query {

class CommandDoc;

// Renders a command's arguments into the args text of the parse result. On failure (false) text
// holds the error text.
using ArgsExtractorFunc = bool (*)(const CommandDoc& doc, std::string& text);
// Finds the command's collection when it is not the first element's value; may hide the element
// it took from the rendered arguments. Empty when there is none.
using CollExtractorFunc = std::string (*)(CommandDoc& doc);

struct MongoMethodDesc {
  bool HasCollection = false;   // the command names a collection
  bool IgnoreWarnings = false;  // kept for the table's completeness; the parser does not read it
  bool ItsAfind = false;        // arguments are put in canonical order
  std::string_view TroublesomeField;  // the argument whose value is always hidden
  ArgsExtractorFunc ArgsExtractor = nullptr;
  CollExtractorFunc CollExtractor = nullptr;
};

// The entry for a lower-case command name, or nullptr.
const MongoMethodDesc* LookupCommand(std::string_view lower_name);

// Number of entries (186).
size_t CommandTableSize();

}  // namespace kx::query
