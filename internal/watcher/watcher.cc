/*
 * Converts upload records to JSON text and reads events and scan markers back from parsed JSON.
 * The two Encode functions drive a JsonWriter over a local string, and the small helpers decide
 * whether an absent or empty value is left out. The writer's calls fix the member order on the
 * wire, so reordering them changes the bytes sent. WriteEvent and the EventInput reader must use
 * the same member names, or events no longer survive the round trip.
 */
#include "internal/watcher/watcher.h"

namespace watcher {
namespace {

// Tests presence, not value: a fee of 0 gives "fee":0, while an unset fee gives no member at all.
void WriteOptional(base::JsonWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Key(key).Int(*v);
}

// The empty check comes before the key is written, since a key without a value would break the
// JSON.
void WriteStringMap(base::JsonWriter& w, std::string_view key, const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

void WriteEvent(base::JsonWriter& w, const EventInput& e) {
  w.BeginObject();
  w.Key("typ").String(e.Typ);
  w.Key("timestamp").Int(e.Timestamp);
  WriteOptional(w, "item_id", e.ItemID);
  if (!e.ItemName.empty()) w.Key("item_name").String(e.ItemName);
  w.Key("quantity").Int(e.Quantity);
  WriteOptional(w, "unit_price", e.UnitPrice);
  WriteOptional(w, "duration", e.Duration);
  WriteOptional(w, "fee", e.Fee);
  WriteOptional(w, "deposit", e.Deposit);
  w.Key("house_id").String(e.HouseID);
  w.Key("ruleset").String(e.Ruleset);
  w.Key("char_name").String(e.CharName);
  w.Key("event_hash").String(e.EventHash);
  // Unlike item_name above, this is left out only when unset. An empty mail key is written as ""
  // so that the reader can tell it from an absent one.
  if (e.MailKey) w.Key("mail_key").String(*e.MailKey);
  if (e.IsTest) w.Key("is_test").Bool(true);
  WriteOptional(w, "auction_id", e.AuctionID);
  w.EndObject();
}

}  // namespace

void WriteScanMarker(base::JsonWriter& w, const ScanMarker& marker) {
  w.BeginObject();
  w.Key("timestamp").Int(marker.Timestamp);
  w.Key("content_hash").String(marker.ContentHash);
  w.EndObject();
}

// Stops at the first member that fails, so after an error `out` may be partly filled and should
// not be used.
base::Status ReadValue(const base::Json& value, ScanMarker& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "timestamp", out.Timestamp));
  RETURN_IF_ERROR(base::ReadMember(value, "content_hash", out.ContentHash));
  return base::Ok();
}

// A missing member is no error and leaves the field as it was, so pass a fresh EventInput: a
// reused one would keep old values.
base::Status ReadValue(const base::Json& value, EventInput& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "typ", out.Typ));
  RETURN_IF_ERROR(base::ReadMember(value, "timestamp", out.Timestamp));
  RETURN_IF_ERROR(base::ReadMember(value, "item_id", out.ItemID));
  RETURN_IF_ERROR(base::ReadMember(value, "item_name", out.ItemName));
  RETURN_IF_ERROR(base::ReadMember(value, "quantity", out.Quantity));
  RETURN_IF_ERROR(base::ReadMember(value, "unit_price", out.UnitPrice));
  RETURN_IF_ERROR(base::ReadMember(value, "duration", out.Duration));
  RETURN_IF_ERROR(base::ReadMember(value, "fee", out.Fee));
  RETURN_IF_ERROR(base::ReadMember(value, "deposit", out.Deposit));
  RETURN_IF_ERROR(base::ReadMember(value, "house_id", out.HouseID));
  RETURN_IF_ERROR(base::ReadMember(value, "ruleset", out.Ruleset));
  RETURN_IF_ERROR(base::ReadMember(value, "char_name", out.CharName));
  RETURN_IF_ERROR(base::ReadMember(value, "event_hash", out.EventHash));
  RETURN_IF_ERROR(base::ReadMember(value, "mail_key", out.MailKey));
  RETURN_IF_ERROR(base::ReadMember(value, "is_test", out.IsTest));
  RETURN_IF_ERROR(base::ReadMember(value, "auction_id", out.AuctionID));
  return base::Ok();
}

base::Result<std::string> EncodeEventsPayload(const EventsPayload& p) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("format_version").Int(p.FormatVersion);
  w.Key("player_name").String(p.PlayerName);
  // The key is written in both cases: a missing marker becomes an explicit null, not an omitted
  // member like an event's optional fields.
  w.Key("last_scan_marker");
  if (p.LastScanMarker) {
    WriteScanMarker(w, *p.LastScanMarker);
  } else {
    w.Null();
  }
  w.Key("agh_events").BeginArray();
  // The count is not compared with kMaxEventsPerUpload here; keeping within it is up to the
  // caller.
  for (const auto& e : p.AGHEvents) WriteEvent(w, e);
  w.EndArray();
  // The text is embedded as JSON, not quoted as a string. If Raw rejects it, the function returns
  // the error and the partly built body is dropped.
  if (!p.InventorySnapshot.empty()) RETURN_IF_ERROR(w.Key("inventory_snapshot").Raw(p.InventorySnapshot));
  if (!p.ItemNameGaps.empty()) {
    w.Key("item_name_gaps").BeginArray();
    for (int64_t id : p.ItemNameGaps) w.Int(id);
    w.EndArray();
  }
  WriteStringMap(w, "resolved_item_names", p.ResolvedItemNames);
  if (!p.ResolvedRealm.empty()) RETURN_IF_ERROR(w.Key("resolved_realm").Raw(p.ResolvedRealm));
  w.EndObject();
  return out;
}

// There are no raw members, so no step returns early. A default payload encodes as
// {"format_version":0}.
base::Result<std::string> EncodeNamesPayload(const NamesPayload& p) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("format_version").Int(p.FormatVersion);
  if (!p.Locale.empty()) w.Key("locale").String(p.Locale);
  WriteStringMap(w, "item_names", p.ItemNames);
  WriteStringMap(w, "resolved_item_names", p.ResolvedItemNames);
  w.EndObject();
  return out;
}

}  // namespace watcher
