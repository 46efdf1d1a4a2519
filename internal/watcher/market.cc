#include "internal/watcher/market.h"

namespace watcher {

base::Status ReadValue(const base::Json& value, MarketItem& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "item_id", out.ItemID));
  RETURN_IF_ERROR(base::ReadMember(value, "p10", out.P10));
  RETURN_IF_ERROR(base::ReadMember(value, "median", out.Median));
  RETURN_IF_ERROR(base::ReadMember(value, "p90", out.P90));
  RETURN_IF_ERROR(base::ReadMember(value, "qty", out.Qty));
  RETURN_IF_ERROR(base::ReadMember(value, "sold", out.Sold));
  RETURN_IF_ERROR(base::ReadMember(value, "updated_at", out.UpdatedAt));
  return base::Ok();
}

base::Status ReadValue(const base::Json& value, MarketHouse& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "house_id", out.HouseID));
  RETURN_IF_ERROR(base::ReadMember(value, "items", out.Items));
  return base::Ok();
}

base::Status ReadValue(const base::Json& value, MarketResponse& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "generated_at", out.GeneratedAt));
  RETURN_IF_ERROR(base::ReadMember(value, "houses", out.Houses));
  return base::Ok();
}

}  // namespace watcher
