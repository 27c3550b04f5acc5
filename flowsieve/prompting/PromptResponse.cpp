/*
 * Turns a prompt's answer into JSON and back, where decoding is all or nothing: a missing required
 * field or an unrecognised value rejects the whole text.
 */
#include "flowsieve/prompting/PromptResponse.h"

#include "flowsieve/prompting/PromptJson.h"

namespace velto::flowsieve {

using promptjson::Json;

std::string_view rawText(PromptScope scope) {
  return scope == PromptScope::app ? "app" : "destination";
}

std::optional<PromptScope> promptScopeFromRawText(std::string_view text) {
  if (text == "destination") return PromptScope::destination;
  if (text == "app") return PromptScope::app;
  return std::nullopt;
}

std::optional<PromptResponse> PromptResponse::decode(std::string_view bytes) {
  auto json = promptjson::parseObject(bytes);
  if (!json) return std::nullopt;
  const auto* id = promptjson::text(*json, "flowID");
  const auto* verdict = promptjson::text(*json, "verdict");
  auto remember = json->find("remember");
  // The boolean check comes before get<bool>() below, so a number or a string such as "true" in
  // this place rejects the answer.
  if (!id || !verdict || remember == json->end() || !remember->is_boolean()) return std::nullopt;
  auto uuid = platform::Uuid::parse(*id);
  auto ruleVerdict = ruleVerdictFromRawText(*verdict);
  bool valid = true;
  auto scopeText = promptjson::optionalText(*json, "scope", valid);
  std::optional<PromptScope> scope;
  if (scopeText) {
    scope = promptScopeFromRawText(*scopeText);
    // An unknown scope such as "all" rejects the answer instead of falling back to destination.
    valid = valid && scope.has_value();
  }
  if (!uuid || !ruleVerdict || !valid) return std::nullopt;
  return PromptResponse{*uuid, *ruleVerdict, remember->get<bool>(), scope};
}

std::string PromptResponse::encode() const {
  Json json;
  json["flowID"] = flowID.toString();
  json["verdict"] = rawText(verdict);
  json["remember"] = remember;
  // Leaving the key out, rather than writing a default, lets decode give back an absent scope.
  if (scope) json["scope"] = rawText(*scope);
  return promptjson::dump(json);
}

}  // namespace velto::flowsieve
