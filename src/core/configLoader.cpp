#include "core/configLoader.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <variant>

#include "support/file.h"
#include "support/json.h"
#include "support/jsonWriter.h"
#include "support/text.h"
#include "support/withhold.h"

namespace orvo {
namespace {

using TextField = std::string Configuration::*;
using InputsField = std::vector<DigitalInput> Configuration::*;
using IntegerField = std::int64_t Configuration::*;

struct Key {
  std::string_view name;
  std::variant<TextField, InputsField, IntegerField> field;
  bool secret = false;  // never shown
  bool list = false;    // text that the file may also give as a list, kept comma-separated
};

#define TEXT(name) \
  Key { #name, &Configuration::name }
#define SECRET(name) \
  Key { #name, &Configuration::name, true }
#define LIST(name) \
  Key { #name, &Configuration::name, false, true }
const std::vector<Key>& keys() {
  static const std::vector<Key> all{
      TEXT(DeviceName),
      TEXT(BillingPackage),
      TEXT(FastNetClass),
      TEXT(SigfoxURL),
      TEXT(SigfoxUsername),
      SECRET(SigfoxPassword),
      TEXT(DeviceTypeID),
      TEXT(DeviceID),
      TEXT(ProductCertificate),
      TEXT(SifgoxPrefix),
      TEXT(OrvoUsername),
      SECRET(OrvoPassword),
      TEXT(OrvoURL),
      TEXT(ComsolURL),
      TEXT(ComsolTokenURL),
      TEXT(ComsolThingParkProfile),
      TEXT(ComsolThingParkLogin),
      SECRET(ComsolThingParkSecret),
      TEXT(LoraWanNetwork),
      TEXT(FastnetAppEui),
      SECRET(FastnetAPIKey),
      Key{"DigitalInputs", &Configuration::DigitalInputs},
      Key{"BrenloInputs", &Configuration::BrenloInputs},
      TEXT(DigitalInput1),
      TEXT(DigitalInput2),
      TEXT(DigitalInput3),
      TEXT(DigitalInput4),
      TEXT(DigitalInput5),
      TEXT(DigitalInput6),
      TEXT(DigitalInput7),
      TEXT(DigitalInput8),
      TEXT(ComsolRoute),
      TEXT(IOTPort),
      TEXT(SigfoxRoute),
      TEXT(SigfoxDataRoute),
      TEXT(SigfoxVersion),
      Key{"PollFreqMinute", &Configuration::PollFreqMinute},
      TEXT(PT1000Label),
      TEXT(CallbackCachePath),
      TEXT(LookupMethod),
      TEXT(LookupTableFile),
      TEXT(CertificateMappings),
      SECRET(CallbackToken),
      Key{"ReplayConcurrency", &Configuration::ReplayConcurrency},
      Key{"MaxConnections", &Configuration::MaxConnections},
      TEXT(MetricsAddress),
      LIST(Roles),
      LIST(EtcdEndpoints),
      TEXT(ElectionName),
      Key{"ElectionTTL", &Configuration::ElectionTTL},
      TEXT(EtcdUsername),
      SECRET(EtcdPassword),
  };
  return all;
}
#undef TEXT
#undef SECRET
#undef LIST

// The key a document's name refers to: an exact match wins over a case-insensitive one.
const Key* findKey(std::string_view name) {
  const Key* folded = nullptr;
  for (const Key& k : keys()) {
    if (k.name == name) return &k;
    if (folded == nullptr && equalFold(k.name, name)) folded = &k;
  }
  return folded;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// YAML nodes as the JSON kinds they stand for, for error texts.
std::string_view yamlKind(const YAML::Node& n) {
  if (n.IsMap()) return "object";
  if (n.IsSequence()) return "array";
  if (n.Tag() == "!") return "string";  // quoted scalars are always text
  const std::string& s = n.Scalar();
  if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE")
    return "bool";
  if (parseDecimal(s)) return "number";
  return "string";
}

bool isNull(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  return n.IsScalar() && n.Tag() != "!" &&
         (n.Scalar() == "~" || n.Scalar() == "null" || n.Scalar() == "Null" ||
          n.Scalar() == "NULL");
}

struct ReadError {
  std::string text;
};

[[noreturn]] void wrongKind(const YAML::Node& n, std::string_view field, std::string_view want) {
  throw ReadError{fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                              yamlKind(n), field, want)};
}

std::int64_t readInteger(const YAML::Node& n, std::string_view field) {
  if (!n.IsScalar() || n.Tag() == "!") wrongKind(n, field, "int64");
  const auto v = parseDecimal(n.Scalar());
  if (!v) wrongKind(n, field, "int64");
  return *v;
}

std::string readText(const YAML::Node& n, std::string_view field) {
  if (!n.IsScalar()) wrongKind(n, field, "string");
  return n.Scalar();
}

// A list of texts, joined with commas as the same key takes them from the environment.
std::string readList(const YAML::Node& n, std::string_view field) {
  std::string joined;
  for (const YAML::Node& element : n) {
    if (!joined.empty()) joined += ',';
    joined += readText(element, field);
  }
  return joined;
}

std::vector<DigitalInput> readInputs(const YAML::Node& n, std::string_view field) {
  if (!n.IsSequence()) wrongKind(n, field, "[]DigitalInput");
  std::vector<DigitalInput> inputs;
  for (const YAML::Node& entry : n) {
    DigitalInput input;
    if (isNull(entry)) {
      inputs.push_back(input);
      continue;
    }
    if (!entry.IsMap()) wrongKind(entry, field, "DigitalInput");
    for (const auto& member : entry) {
      const std::string name = member.first.Scalar();
      const YAML::Node& value = member.second;
      if (isNull(value)) continue;
      const std::string where = fmt::format("{}.{}", field, name);
      if (equalFold(name, "ID")) {
        input.ID = readInteger(value, where);
      } else if (equalFold(name, "Label")) {
        input.Label = readText(value, where);
      } else if (equalFold(name, "Invert")) {
        bool b = false;
        if (!value.IsScalar() || value.Tag() == "!" || !YAML::convert<bool>::decode(value, b)) {
          wrongKind(value, where, "bool");
        }
        input.Invert = b;
      }
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

void readDocument(const YAML::Node& doc, Configuration& out) {
  if (isNull(doc)) return;
  if (!doc.IsMap()) {
    throw ReadError{fmt::format("json: cannot unmarshal {} into Go value of type Configuration",
                                yamlKind(doc))};
  }
  for (const auto& member : doc) {
    const Key* key = member.first.IsScalar() ? findKey(member.first.Scalar()) : nullptr;
    if (key == nullptr || isNull(member.second)) continue;
    const std::string field = fmt::format("Configuration.{}", key->name);
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            out.*f = key->list && member.second.IsSequence() ? readList(member.second, field)
                                                             : readText(member.second, field);
          } else if constexpr (std::is_same_v<F, InputsField>) {
            out.*f = readInputs(member.second, field);
          } else {
            out.*f = readInteger(member.second, field);
          }
        },
        key->field);
  }
}

// A JSON array of objects whose keys must match exactly; Invert cannot be set this way.
std::optional<std::vector<DigitalInput>> inputsFromEnvironment(const std::string& value) {
  const JsonParse parsed = parseJson(value);
  if (!parsed.value || !parsed.value->is_array()) return std::nullopt;
  std::vector<DigitalInput> inputs;
  for (const Json& element : *parsed.value) {
    if (!element.is_object()) return std::nullopt;
    DigitalInput input;
    if (const auto id = element.find("ID"); id != element.end()) {
      if (!id->is_number_integer()) return std::nullopt;
      if (id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
      input.ID = id->get<std::int64_t>();
    }
    if (const auto label = element.find("Label"); label != element.end()) {
      if (!label->is_string()) return std::nullopt;
      input.Label = label->get<std::string>();
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

void applyEnvironment(Configuration& c, const EnvironmentLookup& env) {
  for (const Key& key : keys()) {
    const auto value = env(std::string(key.name));
    if (!value || value->empty()) continue;
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            c.*f = *value;
          } else if constexpr (std::is_same_v<F, InputsField>) {
            if (auto inputs = inputsFromEnvironment(*value)) c.*f = std::move(*inputs);
          } else {
            if (auto v = parseDecimal(*value)) c.*f = *v;
          }
        },
        key.field);
  }
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> loadConfiguration(const std::string& path, Configuration& out,
                                             const EnvironmentLookup& env) {
  if (path.empty()) {
    applyEnvironment(out, env);
    return std::nullopt;
  }
  const FileRead file = readWholeFile(path);
  if (!file.content) return file.error;
  return loadConfigurationText(*file.content, out, env);
}

std::optional<std::string> loadConfigurationText(std::string_view text, Configuration& out,
                                                 const EnvironmentLookup& env) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fmt::format("error converting YAML to JSON: {}", e.what());
  }
  try {
    readDocument(doc, out);
  } catch (const ReadError& e) {
    return fmt::format("error unmarshaling JSON: {}", e.text);
  } catch (const YAML::Exception& e) {
    return fmt::format("error converting YAML to JSON: {}", e.what());
  }
  applyEnvironment(out, env);
  return std::nullopt;
}

void fillDefaults(Configuration& c) {
  if (c.PollFreqMinute == 0) c.PollFreqMinute = 1;
  if (c.ReplayConcurrency == 0) c.ReplayConcurrency = kDefaultReplayConcurrency;
  if (c.Roles.empty()) c.Roles = kDefaultRoles;
  if (c.ElectionName.empty()) c.ElectionName = kDefaultElectionName;
  if (c.ElectionTTL == 0) c.ElectionTTL = kDefaultElectionTTL;
  if (c.SigfoxDataRoute.empty()) c.SigfoxDataRoute = kDefaultDataRoute;
  if (c.LookupTableFile.empty()) c.LookupTableFile = kDefaultLookupTableFile;
  if (c.CertificateMappings.empty()) c.CertificateMappings = kDefaultCertificateMappings;
}

std::string effectiveConfiguration(const Configuration& c) {
  JsonWriter w(2048);
  w.beginObject();
  for (const Key& key : keys()) {
    w.dynamicKey(key.name);
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            w.value(key.secret && !(c.*f).empty() ? std::string_view(kWithheld)
                                                  : std::string_view(c.*f));
          } else if constexpr (std::is_same_v<F, InputsField>) {
            w.beginArray();
            for (const DigitalInput& input : c.*f) {
              w.beginObject();
              w.key("ID");
              w.value(input.ID);
              w.key("Label");
              w.value(input.Label);
              if (input.Invert) {
                w.key("Invert");
                w.value(*input.Invert);
              }
              w.endObject();
            }
            w.endArray();
          } else {
            w.value(c.*f);
          }
        },
        key.field);
  }
  w.endObject();
  return jsonPrettyPrint(w.text());
}

std::vector<std::string_view> configurationKeys() {
  std::vector<std::string_view> names;
  for (const Key& k : keys()) names.push_back(k.name);
  return names;
}

}  // namespace orvo
