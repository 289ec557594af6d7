/*
 * Builds the configuration in layers: the YAML text first, then the environment over it, with
 * defaults, range checks and a printable form as separate steps for the caller. Each layer walks
 * the key table or looks keys up in it, and visits the key's member pointer, whose type (text,
 * inputs or integer) picks the code that reads or writes the field. A wrong kind in the file stops
 * the load through a thrown ReadError, which becomes an error text before it leaves; an
 * environment value that does not parse leaves the field as it was.
 */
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
#include "support/url.h"
#include "support/withhold.h"

namespace orvo {
namespace {

using K = ConfigurationKey;
using TextField = K::TextField;
using InputsField = K::InputsField;
using IntegerField = K::IntegerField;

// from_chars takes a minus sign but no plus, so one leading plus is removed first: "+5" gives 5
// and "++5" nothing. The whole text must be used up, so "12x", "1.5", an empty text and a number
// beyond 64 bits all give nullopt.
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

// The tag "!" marks a quoted scalar, so a quoted "null" or "~" remains text while the plain words
// count as no value.
bool isNull(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return true;
  return n.IsScalar() && n.Tag() != "!" &&
         (n.Scalar() == "~" || n.Scalar() == "null" || n.Scalar() == "Null" ||
          n.Scalar() == "NULL");
}

// Thrown from any depth of the readers below and caught in loadConfigurationText, which puts the
// prefix before its text.
struct ReadError {
  std::string text;
};

[[noreturn]] void wrongKind(const YAML::Node& n, std::string_view field, std::string_view want) {
  throw ReadError{fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                              yamlKind(n), field, want)};
}

std::int64_t readInteger(const YAML::Node& n, std::string_view field) {
  // A quoted number is text and is refused here, though its digits would parse.
  if (!n.IsScalar() || n.Tag() == "!") wrongKind(n, field, "int64");
  const auto v = parseDecimal(n.Scalar());
  if (!v) wrongKind(n, field, "int64");
  return *v;
}

std::string readText(const YAML::Node& n, std::string_view field) {
  // Takes a scalar as it is spelled, quoted or not: a plain 007 stays "007" and a plain true
  // becomes the text "true".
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

// Member names match without regard to case, names other than the three are skipped, and a null
// member leaves its field at the default.
std::vector<DigitalInput> readInputs(const YAML::Node& n, std::string_view field) {
  if (!n.IsSequence()) wrongKind(n, field, "[]DigitalInput");
  std::vector<DigitalInput> inputs;
  for (const YAML::Node& entry : n) {
    DigitalInput input;
    if (isNull(entry)) {
      // A null entry still takes its place in the list, as an input with nothing set, so the
      // entries after it keep their positions.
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
        // The decoder would also accept a quoted word, so the tag is checked first; plain
        // spellings such as yes and off pass as well as true and false.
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
    const K* key = member.first.IsScalar() ? findConfigurationKey(member.first.Scalar()) : nullptr;
    // An unknown key is skipped without an error, and a null value counts as not given, which
    // leaves the field for the environment or the defaults to fill.
    if (key == nullptr || isNull(member.second)) continue;
    const std::string field = fmt::format("Configuration.{}", key->name);
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            // A list key may be written as a sequence or as one text already joined with commas;
            // both end up in the same form. For other text keys a sequence is a wrong kind.
            out.*f = key->type == KeyType::List && member.second.IsSequence()
                         ? readList(member.second, field)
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
  // One bad element refuses the whole array, so the caller never replaces the file's inputs with
  // part of a list.
  const JsonParse parsed = parseJson(value);
  if (!parsed.value || !parsed.value->is_array()) return std::nullopt;
  std::vector<DigitalInput> inputs;
  for (const Json& element : *parsed.value) {
    if (!element.is_object()) return std::nullopt;
    DigitalInput input;
    if (const auto id = element.find("ID"); id != element.end()) {
      if (!id->is_number_integer()) return std::nullopt;
      // A value such as 9223372036854775808 is held unsigned and would turn negative in the
      // conversion below, so it is refused before that.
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
  for (const K& key : configurationKeys()) {
    const auto value = env(std::string(key.name));
    // An empty variable counts as unset, so the environment can replace a value of the file but
    // not blank it.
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

// A file that cannot be read ends the load before the environment is looked at; only an empty path
// lets the environment stand alone.
Expected<Configuration> loadConfiguration(const std::string& path, const EnvironmentLookup& env) {
  if (path.empty()) {
    Configuration out;
    applyEnvironment(out, env);
    return out;
  }
  const FileRead file = readWholeFile(path);
  if (!file.content) return Unexpected(file.error);
  return loadConfigurationText(*file.content, env);
}

Expected<Configuration> loadConfigurationText(std::string_view text, const EnvironmentLookup& env) {
  Configuration out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Unexpected(fmt::format("error converting YAML to JSON: {}", e.what()));
  }
  try {
    // Nodes can also throw while they are walked, hence the second YAML handler. On either failure
    // the partly filled record is dropped, not returned.
    readDocument(doc, out);
  } catch (const ReadError& e) {
    return Unexpected(fmt::format("error unmarshaling JSON: {}", e.text));
  } catch (const YAML::Exception& e) {
    return Unexpected(fmt::format("error converting YAML to JSON: {}", e.what()));
  }
  // Runs last, so that a variable wins over the same key in the file.
  applyEnvironment(out, env);
  return out;
}

// Belongs after the load, since an empty or zero field is the only sign that nothing was given,
// and before the range check, which would otherwise see the unfilled zeros. Input lists match
// neither branch and stay as loaded.
void fillDefaults(Configuration& c) {
  for (const K& key : configurationKeys()) {
    if (key.defaultValue.empty()) continue;
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            if ((c.*f).empty()) c.*f = std::string(key.defaultValue);
          } else if constexpr (std::is_same_v<F, IntegerField>) {
            // Zero is replaced only where the table says it means unset; for other keys it is a
            // real setting and is kept.
            if (c.*f == 0 && key.zeroIsUnset) c.*f = parseDecimal(key.defaultValue).value_or(0);
          }
        },
        key.field);
  }
}

Expected<void> checkConfiguration(const Configuration& c) {
  for (const K& key : configurationKeys()) {
    const auto* field = std::get_if<IntegerField>(&key.field);
    if (field == nullptr) continue;
    // get_if returns a pointer to the member pointer, so the first star reaches the member pointer
    // and ".*" applies it to the record.
    const std::int64_t value = c.**field;
    if (value >= key.min && value <= key.max) continue;
    const std::string counted = key.unit.empty() ? "" : fmt::format(" of {}", key.unit);
    // A maximum at the limit of the type means no upper bound, so the text gives only the lower
    // one.
    const std::string range = key.max == std::numeric_limits<std::int64_t>::max()
                                  ? fmt::format("{} or more", key.min)
                                  : fmt::format("from {} to {}", key.min, key.max);
    return Unexpected(
        fmt::format("{} must be a whole number{} {}, not {}", key.name, counted, range, value));
  }
  return {};
}

namespace {

// Every password inside an address, or each of a comma-separated list of addresses.
std::string maskAddresses(std::string_view text) {
  // For "a,b" the first turn masks "a" and adds the comma, and the second finds no further comma,
  // masks "b" and returns. Empty pieces keep their commas, so the list has the same number of
  // parts as before.
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(',', start);
    out += maskUrlPassword(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    out += ',';
    start = end + 1;
  }
}

}  // namespace

std::string effectiveConfiguration(const Configuration& c) {
  JsonWriter w(2048);
  w.beginObject();
  for (const K& key : configurationKeys()) {
    w.dynamicKey(key.name);
    std::visit(
        [&](auto f) {
          using F = decltype(f);
          if constexpr (std::is_same_v<F, TextField>) {
            // Secrecy is tested before the address case, so a key that is both is withheld whole.
            // An empty secret is printed as empty, which shows that it is not set.
            if (key.secret && !(c.*f).empty()) {
              w.value(std::string_view(kWithheld));
            } else if (key.address) {
              w.value(key.type == KeyType::List ? maskAddresses(c.*f) : maskUrlPassword(c.*f));
            } else {
              w.value(std::string_view(c.*f));
            }
          } else if constexpr (std::is_same_v<F, InputsField>) {
            w.beginArray();
            for (const DigitalInput& input : c.*f) {
              w.beginObject();
              w.key("ID");
              w.value(input.ID);
              w.key("Label");
              w.value(input.Label);
              // Written only when set, so that reading the output back keeps an unset Invert apart
              // from an explicit false.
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

}  // namespace orvo
