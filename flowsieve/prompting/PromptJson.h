#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// JSON conventions of the prompt exchange files, shared by the request and the response.
namespace velto::flowsieve::promptjson {

using Json = nlohmann::ordered_json;

// One object, or nothing when the bytes are not a JSON object.
std::optional<Json> parseObject(std::string_view bytes);

// Compact, with every "/" escaped as "\/" and invalid UTF-8 replaced by U+FFFD.
std::string dump(const Json& json);

// A required member of the given kind: nothing when it is missing, null or of another type.
const std::string* text(const Json& object, const char* key);
// An optional text member: absent when missing or null; `valid` false when of another type.
std::optional<std::string> optionalText(const Json& object, const char* key, bool& valid);

}  // namespace velto::flowsieve::promptjson
