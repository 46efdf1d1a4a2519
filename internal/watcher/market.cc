#include "internal/watcher/market.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "internal/base/quote.h"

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

namespace {

// Member names in the order ReadValue above reads them; that order decides
// which error counts when a record has several.
constexpr std::array<std::string_view, 2> kResponseFields = {"generated_at", "houses"};
constexpr std::array<std::string_view, 2> kHouseFields = {"house_id", "items"};
constexpr std::array<std::string_view, 7> kItemFields = {"item_id", "p10",  "median",    "p90",
                                                         "qty",     "sold", "updated_at"};
constexpr int kMaxFields = 7;

// Stores a scalar into a number field as ReadValue would into a fresh record:
// null leaves zero.
template <class T>
[[nodiscard]] base::Status Assign(T& field, const base::Json& value) {
  field = T{};
  return base::ReadValue(value, field);
}

// The events of one market answer, stored straight into MarketResponse.
//
// A member given twice (in any spelling of its name) counts with its last
// value and its last error only, so every field keeps its own pending error;
// when a record ends, the first of them in the order ReadValue reads the
// fields is the record's error, and the first failing element is a list's.
// Parsing goes on after an error, so that a syntax error further on still
// wins, as it does when the whole tree is parsed first. The items of the
// house being read are collected in chunks and copied into one vector of the
// right size when the list ends, so they are never held more than twice.
class MarketDecoder : public base::JsonVisitor {
 public:
  explicit MarketDecoder(const HouseFilter* keep = nullptr) : keep_(keep) {}

  [[nodiscard]] base::Result<MarketResponse> Take() && {
    if (rootError_) return std::unexpected(*rootError_);
    return std::move(response_);
  }

  void Scalar(base::Json& value) override {
    if (skip_ > 0) return;
    if (stack_.empty()) {  // the whole answer is a scalar
      if (!value.is_null()) rootError_ = base::JsonTypeError(value, "object");
      return;
    }
    Frame& top = stack_.back();
    if (IsRecord(top.kind)) {
      if (top.field < 0) return;  // unknown member
      if (IsListField(top)) {
        if (value.is_null()) {
          ClearList(top);
          SetFieldResult(top, base::Ok());
        } else {
          SetFieldResult(top, std::unexpected(base::JsonTypeError(value, "list")));
        }
      } else {
        SetFieldResult(top, AssignField(top, value));
      }
      return;
    }
    // A list element: null is a zero record.
    if (!top.error) {
      if (value.is_null()) {
        AppendZero(top.kind);
      } else {
        top.error = base::JsonErrorAt(base::JsonTypeError(value, "object"), Index(top));
      }
    }
    ++top.index;
  }

  void BeginObject() override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (stack_.empty()) {
      stack_.push_back(Frame{.kind = Kind::kResponse});
      return;
    }
    Frame& top = stack_.back();
    if (IsRecord(top.kind)) {
      if (top.field >= 0) {
        const base::Json empty = base::Json::object();
        SetFieldResult(
            top, IsListField(top) ? std::unexpected(base::JsonTypeError(empty, "list")) : AssignField(top, empty));
      }
      skip_ = 1;
      return;
    }
    if (top.error) {  // the list has failed already: its later elements do not matter
      ++top.index;
      skip_ = 1;
      return;
    }
    const Kind element = top.kind == Kind::kHouses ? Kind::kHouse : Kind::kItem;
    if (element == Kind::kHouse) {
      house_ = MarketHouse{};
    } else {
      item_ = MarketItem{};
    }
    stack_.push_back(Frame{.kind = element});
  }

  void Key(std::string& name) override {
    if (skip_ > 0) return;
    Frame& top = stack_.back();  // every object that is not skipped is a record
    const auto fields = Fields(top.kind);
    top.field = -1;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (base::EqualFoldASCII(name, fields[i])) {
        top.field = static_cast<int>(i);
        break;
      }
    }
  }

  void EndObject() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    const Frame done = std::move(stack_.back());
    stack_.pop_back();
    std::optional<base::Error> err;
    for (const auto& e : done.errors) {
      if (e) {
        err = e;
        break;
      }
    }
    if (stack_.empty()) {
      rootError_ = std::move(err);
      return;
    }
    Frame& list = stack_.back();
    if (err) {
      list.error = base::JsonErrorAt(*err, Index(list));
    } else if (done.kind == Kind::kHouse) {
      // Its ID is known for certain only now: a member may come twice.
      if (keep_ == nullptr || !*keep_ || (*keep_)(house_.HouseID)) response_.Houses.push_back(std::move(house_));
      house_ = MarketHouse{};
    } else {
      AppendItem(item_);
    }
    ++list.index;
  }

  void BeginArray() override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    if (stack_.empty()) {
      rootError_ = base::JsonTypeError(base::Json::array(), "object");
      skip_ = 1;
      return;
    }
    Frame& top = stack_.back();
    if (IsRecord(top.kind)) {
      if (top.field < 0) {
        skip_ = 1;
      } else if (!IsListField(top)) {
        SetFieldResult(top, AssignField(top, base::Json::array()));
        skip_ = 1;
      } else {
        ClearList(top);
        SetFieldResult(top, base::Ok());
        const Kind list = top.kind == Kind::kResponse ? Kind::kHouses : Kind::kItems;
        stack_.push_back(Frame{.kind = list});
      }
      return;
    }
    // A list element that should be a record.
    if (!top.error) top.error = base::JsonErrorAt(base::JsonTypeError(base::Json::array(), "object"), Index(top));
    ++top.index;
    skip_ = 1;
  }

  void EndArray() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    const Frame done = std::move(stack_.back());
    stack_.pop_back();
    Frame& owner = stack_.back();
    if (done.error) {
      SetFieldResult(owner, std::unexpected(*done.error));
      chunks_.clear();
      itemCount_ = 0;
      return;
    }
    if (done.kind == Kind::kItems) house_.Items = CollectItems();
  }

 private:
  enum class Kind { kResponse, kHouse, kItem, kHouses, kItems };

  struct Frame {
    Kind kind;
    int field = -1;    // records: the field whose value comes next, -1 for an unknown member
    size_t index = 0;  // lists: the next element's position
    std::array<std::optional<base::Error>, kMaxFields> errors;  // records: per field
    std::optional<base::Error> error;                           // lists: the first failing element
  };

  static constexpr size_t kMaxChunkItems = 4096;

  static bool IsRecord(Kind kind) { return kind == Kind::kResponse || kind == Kind::kHouse || kind == Kind::kItem; }
  static std::span<const std::string_view> Fields(Kind kind) {
    switch (kind) {
      case Kind::kResponse:
        return kResponseFields;
      case Kind::kHouse:
        return kHouseFields;
      default:
        return kItemFields;
    }
  }
  // "houses" of the answer and "items" of a house.
  static bool IsListField(const Frame& f) { return f.kind != Kind::kItem && f.field == 1; }
  static std::string Index(const Frame& list) { return fmt::format("[{}]", list.index); }

  // Sets or clears the pending error of the field being read.
  static void SetFieldResult(Frame& f, const base::Status& st) {
    auto& slot = f.errors[static_cast<size_t>(f.field)];
    if (st) {
      slot.reset();
    } else {
      slot = base::JsonErrorAt(st.error(), Fields(f.kind)[static_cast<size_t>(f.field)]);
    }
  }

  [[nodiscard]] base::Status AssignField(const Frame& f, const base::Json& value) {
    switch (f.kind) {
      case Kind::kResponse:
        return Assign(response_.GeneratedAt, value);
      case Kind::kHouse:
        return Assign(house_.HouseID, value);
      default:
        break;
    }
    switch (f.field) {
      case 0:
        return Assign(item_.ItemID, value);
      case 1:
        return Assign(item_.P10, value);
      case 2:
        return Assign(item_.Median, value);
      case 3:
        return Assign(item_.P90, value);
      case 4:
        return Assign(item_.Qty, value);
      case 5:
        return Assign(item_.Sold, value);
      default:
        return Assign(item_.UpdatedAt, value);
    }
  }

  void ClearList(const Frame& f) {
    if (f.kind == Kind::kResponse) {
      response_.Houses.clear();
    } else {
      house_.Items.clear();
    }
  }

  void AppendZero(Kind list) {
    if (list == Kind::kHouses) {
      response_.Houses.emplace_back();
    } else {
      AppendItem(MarketItem{});
    }
  }

  void AppendItem(const MarketItem& item) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      chunks_.emplace_back();
      chunks_.back().reserve(std::clamp<size_t>(itemCount_, 16, kMaxChunkItems));
    }
    chunks_.back().push_back(item);
    ++itemCount_;
  }

  std::vector<MarketItem> CollectItems() {
    std::vector<MarketItem> items;
    items.reserve(itemCount_);
    for (auto& chunk : chunks_) {
      items.insert(items.end(), chunk.begin(), chunk.end());
      std::vector<MarketItem>().swap(chunk);
    }
    chunks_.clear();
    itemCount_ = 0;
    return items;
  }

  const HouseFilter* keep_;  // the houses stored, or all
  MarketResponse response_;
  MarketHouse house_;                            // the house being read
  MarketItem item_;                              // the item being read
  std::vector<std::vector<MarketItem>> chunks_;  // the items of house_ read so far
  size_t itemCount_ = 0;
  std::vector<Frame> stack_;  // the records and lists open around the current value
  int skip_ = 0;              // depth inside a value that is not stored
  std::optional<base::Error> rootError_;
};

}  // namespace

base::Result<MarketResponse> DecodeMarketResponse(std::string_view text) {
  MarketDecoder decoder;
  RETURN_IF_ERROR(base::ParseJsonEvents(text, decoder));
  return std::move(decoder).Take();
}

base::Result<MarketResponse> DecodeMarketResponse(const base::JsonSource& source, const HouseFilter& keep) {
  MarketDecoder decoder(&keep);
  RETURN_IF_ERROR(base::ParseJsonEvents(source, decoder));
  return std::move(decoder).Take();
}

}  // namespace watcher
