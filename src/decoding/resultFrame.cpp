/*
 * Writes a result frame as JSON by walking it from the top: serialiseResultFrame() opens the
 * document and calls the write() overload of each part, which calls those of the parts inside it.
 * Small helpers decide whether a key appears at all, by whether a value is unset, empty or zero.
 * The writer is the one state passed along; errors gather in it and are asked for once, at the
 * end. Each key must be followed by its value and each begin matched by its end, and the order of
 * the calls is the order of the keys.
 */
#include "decoding/resultFrame.h"

#include "support/jsonWriter.h"

namespace orvo {
namespace {

// Key and value are written together or not at all, so an unset field leaves no key without a
// value. Only being unset counts: an alert of false or a measurement of 0 is still written.
template <typename T>
void writeOptional(JsonWriter& w, JsonKey key, const std::optional<T>& v) {
  if (!v) return;
  w.key(key);
  w.value(*v);
}

// For plain strings, where empty stands for absent. Optional labels and units go through
// writeOptional() instead and appear even when empty.
void writeNonEmpty(JsonWriter& w, JsonKey key, const std::string& v) {
  if (v.empty()) return;
  w.key(key);
  w.value(v);
}

void write(JsonWriter& w, const AccelerometerReading& a) {
  w.beginObject();
  w.key("id");
  w.value(a.ID);
  writeOptional(w, "x", a.X);
  writeOptional(w, "y", a.Y);
  writeOptional(w, "z", a.Z);
  writeOptional(w, "alert", a.Alert);
  w.endObject();
}

void write(JsonWriter& w, const GpsPosition& g) {
  w.beginObject();
  w.key("id");
  w.value(g.ID);
  writeOptional(w, "latitude", g.Latitude);
  writeOptional(w, "longitude", g.Longitude);
  writeOptional(w, "alert", g.Alert);
  w.endObject();
}

void write(JsonWriter& w, const TemperatureReading& t) {
  w.beginObject();
  w.key("id");
  w.value(t.ID);
  writeOptional(w, "measurement", t.Measurement);
  writeOptional(w, "alert", t.Alert);
  writeOptional(w, "label", t.Label);
  w.endObject();
}

void write(JsonWriter& w, const HumidityReading& h) {
  w.beginObject();
  w.key("id");
  w.value(h.ID);
  writeOptional(w, "measurement", h.Measurement);
  writeOptional(w, "alert", h.Alert);
  w.endObject();
}

void write(JsonWriter& w, const AirPressureReading& p) {
  w.beginObject();
  w.key("id");
  w.value(p.ID);
  writeOptional(w, "measurement", p.Measurement);
  writeOptional(w, "alert", p.Alert);
  writeOptional(w, "label", p.Label);
  writeOptional(w, "unit", p.Unit);
  w.endObject();
}

void write(JsonWriter& w, const AmbientLightReading& l) {
  w.beginObject();
  w.key("id");
  w.value(l.ID);
  writeOptional(w, "measurement", l.Measurement);
  writeOptional(w, "alert", l.Alert);
  w.endObject();
}

// Serves six members of UpdateFrame. The object does not name its kind of reading; the key the
// caller writes before it does, such as "voltage" or "distance".
void write(JsonWriter& w, const AnalogueReading& a) {
  w.beginObject();
  w.key("id");
  w.value(a.ID);
  writeOptional(w, "measurement", a.Measurement);
  writeOptional(w, "alert", a.Alert);
  writeOptional(w, "label", a.Label);
  writeOptional(w, "unit", a.Unit);
  writeOptional(w, "hidden", a.Hidden);
  w.endObject();
}

void write(JsonWriter& w, const DigitalEvent& d) {
  w.beginObject();
  w.key("id");
  w.value(d.ID);
  w.key("label");
  w.value(d.Label);
  w.key("status");
  w.value(d.Status);
  w.endObject();
}

void write(JsonWriter& w, const PortMapping& p) {
  w.beginObject();
  w.key("id");
  w.value(p.ID);
  w.key("type");
  w.value(p.Type);
  w.endObject();
}

// writeArray() needs this declaration ahead of it: argument-dependent lookup does not reach into
// the unnamed namespace, so the template finds only overloads declared above it. The body has to
// wait because it calls writeArray() itself. A new element type needs its write() declared above
// the template too.
void write(JsonWriter& w, const DiagnosticEvent& d);

template <typename T>
void writeArray(JsonWriter& w, const std::vector<T>& list) {
  w.beginArray();
  for (const T& element : list) write(w, element);
  w.endArray();
}

void write(JsonWriter& w, const DiagnosticEvent& d) {
  w.beginObject();
  w.key("id");
  w.value(d.ID);
  w.key("label");
  w.value(d.Label);
  w.key("status");
  w.value(d.Status);
  w.key("ports");
  // The key is already out at this point, so an unset list needs a null to complete the pair; a
  // set but empty list gives [].
  if (d.Ports) {
    writeArray(w, *d.Ports);
  } else {
    w.null();
  }
  w.endObject();
}

// A plain vector cannot tell missing from empty, so both mean no key.
template <typename T>
void writeNonEmptyList(JsonWriter& w, JsonKey key, const std::vector<T>& list) {
  if (list.empty()) return;
  w.key(key);
  writeArray(w, list);
}

// Keeps missing and empty apart: an unset list writes nothing, a set list without elements gives
// the key with []. buildAlarmFrame() sets both of its event lists, so its records show both keys
// even without events.
template <typename T>
void writeOptionalList(JsonWriter& w, JsonKey key, const std::optional<std::vector<T>>& list) {
  if (!list) return;
  w.key(key);
  writeArray(w, *list);
}

void write(JsonWriter& w, const UpdateFrame& u) {
  w.beginObject();
  w.key("battery_level");
  w.value(u.BatteryLevel);
  // The key strings are the document's format and do not follow the member names: "GPS" is upper
  // case among lower-case keys, and DecibelMilliWattReadings appears as "signal_strength".
  // Renaming a member leaves the document as it is; editing a string changes it for the receiver.
  writeNonEmptyList(w, "accelerometer", u.Accelerometer);
  writeNonEmptyList(w, "GPS", u.GPS);
  writeNonEmptyList(w, "temperature", u.Temperature);
  writeNonEmptyList(w, "humidity", u.Humidity);
  writeNonEmptyList(w, "air_pressure", u.AirPressure);
  writeNonEmptyList(w, "ambient_light", u.AmbientLight);
  writeOptionalList(w, "digital_event", u.DigitalInputs);
  writeNonEmptyList(w, "voltage", u.VoltageReadings);
  writeNonEmptyList(w, "current", u.CurrentReadings);
  writeNonEmptyList(w, "analogue", u.AnalogueReadings);
  writeNonEmptyList(w, "signal_strength", u.DecibelMilliWattReadings);
  writeNonEmptyList(w, "distance", u.DistanceReadings);
  writeOptionalList(w, "diagnostic_event", u.DiagnosticEvents);
  // A single object rather than a list, and a struct, so it needs write() where writeOptional()
  // would call the writer's value().
  if (u.Battery) {
    w.key("battery");
    write(w, *u.Battery);
  }
  w.endObject();
}

void write(JsonWriter& w, const MetaInformation& m) {
  w.beginObject();
  w.key("serial");
  w.value(m.Serial);
  writeNonEmpty(w, "device_type", m.DeviceType);
  writeNonEmpty(w, "message_type", m.MessageType);
  writeNonEmpty(w, "mote_eui", m.MoteEui);
  writeNonEmpty(w, "app_eui", m.AppEui);
  writeNonEmpty(w, "gateway_eui", m.GatewayEui);
  // Zero counts as absent, so a message whose sequence number really is 0 has no key either.
  // Revision is optional instead and can show a 0.
  if (m.SequenceNo != 0) {
    w.key("sequence_no");
    w.value(m.SequenceNo);
  }
  writeNonEmpty(w, "received", m.Received);
  // NaN is not zero, so it is written and fails the document like any other float.
  if (m.Snr != 0) {
    w.key("snr");
    w.value(m.Snr);
  }
  if (m.Rssi != 0) {
    w.key("rssi");
    w.value(m.Rssi);
  }
  writeOptional(w, "revision", m.Revision);
  w.endObject();
}

}  // namespace

SerialisedFrame serialiseResultFrame(const ResultFrame& frame) {
  // Large enough for the biggest decoded frame, so the text is built without regrowing.
  JsonWriter w(1024);
  w.beginObject();
  w.key("update");
  write(w, frame.Update);
  w.key("meta_info");
  write(w, frame.MetaInfo);
  w.endObject();
  // Asked before the text is taken, so a document that failed midway is never handed out in part:
  // the caller gets either the text or the error.
  if (!w.ok()) return {std::nullopt, w.error()};
  return {w.takeText(), {}};
}

}  // namespace orvo
