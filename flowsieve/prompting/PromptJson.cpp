#include "flowsieve/prompting/PromptJson.h"

namespace velto::flowsieve::promptjson {

std::optional<Json> parseObject(std::string_view bytes) {
  Json json = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  return json;
}

std::string dump(const Json& json) {
  std::string compact = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A "/" appears only inside strings and is never part of an escape the dump writes, so each
  // one can take its backslash here.
  std::string escaped;
  escaped.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

const std::string* text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::optional<std::string> optionalText(const Json& object, const char* key, bool& valid) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    valid = false;
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace velto::flowsieve::promptjson
