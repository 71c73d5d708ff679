// platform/mapi/objects.cpp
//
// The MAPI objects of the stand-in: sessions, the address book and its mail
// users, messages (stored and embedded), attachments, tables, and the
// library functions.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/com/object.h"
#include "platform/com/storage.h"
#include "platform/mapi/internal/code_page.h"
#include "platform/mapi/internal/gate.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/rtf/compressed_rtf.h"
#include "platform/mapi/store.h"
#include "platform/win/core/utf8.h"

namespace mapi {

namespace {

using com::ComPtr;
using com::S_OK;

using OnCommit = std::function<HRESULT(const std::vector<uint8_t>&)>;

// Writes `values` into a counted array's trailing elements (declared with
// one element, allocated for all of them).
template <typename T>
void FillTrailing(T* first, const std::vector<T>& values) {
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The copy is bytewise, so T has to be trivially copyable, as ULONG and SPropProblem are
  // here.
  if (!values.empty()) std::memcpy(static_cast<void*>(first), values.data(), values.size() * sizeof(T));
}

// What every object of one logon shares. The owner is the thread that
// logged on; it never changes.
struct SessionState {
  std::thread::id owner;
  // Chosen once at logon. Objects of this session keep using this store even if CurrentStore gives
  // another one later.
  std::shared_ptr<Store> store;
  bool loggedOff = false;  // the owner thread only
};

// ---------------------------------------------------------------------------
// Values out: property maps into MAPI buffers.

// Copies `text` (with its NUL) into a block chained to `link`.
template <typename Char>
HRESULT CopyText(const std::basic_string<Char>& text, void* link, Char** out) {
  void* block = nullptr;
  // The block is freed together with `link`, so callers never free the text themselves. Two UTF-16
  // characters need (2 + 1) * 2 = 6 bytes.
  HRESULT hr = MAPIAllocateMore(static_cast<ULONG>((text.size() + 1) * sizeof(Char)), link, &block);
  if (FAILED(hr)) return hr;
  std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(Char));
  *out = static_cast<Char*>(block);
  return S_OK;
}

// One value for `tag` from `props` into `v` (a PT_ERROR entry when missing);
// 8-bit text in `codePage`.
HRESULT FillValue(const PropMap& props, ULONG tag, uint32_t codePage, void* link, SPropValue& v, bool* missing) {
  // A property that is not there is no failure: the entry turns into a PT_ERROR value and the
  // result stays S_OK, so the other entries can still be filled. A failing result means that
  // memory ran out.
  const Prop* p = Find(props, tag);
  *missing = p == nullptr;
  if (p == nullptr) {
    v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
    v.Value.err = MAPI_E_NOT_FOUND;
    return S_OK;
  }
  // PT_UNSPECIFIED asks for the type the property is stored with. The tag written back carries
  // that type, so the caller can tell which member of the union to read.
  ULONG type = PROP_TYPE(tag) == PT_UNSPECIFIED ? PROP_TYPE(p->tag) : PROP_TYPE(tag);
  v.ulPropTag = CHANGE_PROP_TYPE(tag, type);
  switch (type) {
    case PT_I2:
      v.Value.i = static_cast<int16_t>(p->number);
      return S_OK;
    case PT_LONG:
      v.Value.l = static_cast<LONG>(p->number);
      return S_OK;
    case PT_BOOLEAN:
      v.Value.b = static_cast<uint16_t>(p->number);
      return S_OK;
    case PT_I8:
    case PT_CURRENCY:
      v.Value.li = p->number;
      return S_OK;
    case PT_DOUBLE:
      v.Value.dbl = p->real;
      return S_OK;
    case PT_SYSTIME:
      // The 64-bit time is split into halves: 0x0000000100000002 gives a low part of 2 and a high
      // part of 1. The cast to unsigned before the shift keeps a sign bit from spreading.
      v.Value.ft.dwLowDateTime = static_cast<DWORD>(p->number);
      v.Value.ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(p->number) >> 32);
      return S_OK;
    case PT_STRING8:
      try {
        // Stored 8-bit text is UTF-8 whatever the store's code page. Wide text is brought to UTF-8
        // first, and the code page is applied only here, on the way out.
        const std::string text = PROP_TYPE(p->tag) == PT_UNICODE ? win::Utf16ToUtf8Lossy(p->wide) : p->narrow;
        return CopyText(detail::ToCodePage(text, codePage), link, &v.Value.lpszA);
      } catch (...) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
    case PT_UNICODE:
      try {
        // The same crossing in the other direction: 8-bit text asked for as Unicode is widened
        // from UTF-8, and wide text is copied as it stands.
        const std::u16string text = PROP_TYPE(p->tag) == PT_STRING8 ? win::Utf8ToUtf16Lossy(p->narrow) : p->wide;
        return CopyText(text, link, &v.Value.lpszW);
      } catch (...) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
      }
    case PT_BINARY:
    case PT_CLSID: {
      void* block = nullptr;
      // Both types are kept as plain bytes and differ only in how the union refers to them: a GUID
      // by pointer alone, a binary value by length and pointer.
      HRESULT hr = MAPIAllocateMore(static_cast<ULONG>(p->binary.size()), link, &block);
      if (FAILED(hr)) return hr;
      if (!p->binary.empty()) std::memcpy(block, p->binary.data(), p->binary.size());
      if (type == PT_CLSID) {
        v.Value.lpguid = static_cast<com::GUID*>(block);
      } else {
        v.Value.bin.cb = static_cast<ULONG>(p->binary.size());
        v.Value.bin.lpb = static_cast<uint8_t*>(block);
      }
      return S_OK;
    }
    default:
      // A type with no case above, such as PT_OBJECT, is reported like a missing property, even
      // though the store has an entry for it.
      v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
      v.Value.err = MAPI_E_NOT_FOUND;
      *missing = true;
      return S_OK;
  }
}

// The values of `tags` (every property when null) in one buffer.
HRESULT BuildValues(const PropMap& props, const std::vector<ULONG>& tags, uint32_t codePage, ULONG* count,
                    SPropValue** out, bool* anyMissing) {
  *out = nullptr;
  *anyMissing = false;
  void* block = nullptr;
  // At least one element is allocated, so an empty list still yields a real buffer, with a count
  // of 0, that the caller frees in the usual way.
  HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (tags.empty() ? 1 : tags.size())), &block);
  if (FAILED(hr)) return hr;
  auto* values = static_cast<SPropValue*>(block);
  for (size_t i = 0; i < tags.size(); ++i) {
    bool missing = false;
    // The array itself is the link for the text and binary blocks, so one MAPIFreeBuffer releases
    // the array and all it points to. The failure path below relies on this for the entries
    // already filled.
    hr = FillValue(props, tags[i], codePage, block, values[i], &missing);
    if (FAILED(hr)) {
      MAPIFreeBuffer(block);
      return hr;
    }
    *anyMissing = *anyMissing || missing;
  }
  *count = static_cast<ULONG>(tags.size());
  *out = values;
  return S_OK;
}

// Lists the properties with their text types set by `flags`: with MAPI_UNICODE, 8-bit text is
// listed as PT_UNICODE, and without it wide text is listed as PT_STRING8. The stored properties
// stay as they are; FillValue converts when a value is read under the changed tag.
std::vector<ULONG> AllTags(const PropMap& props, ULONG flags) {
  std::vector<ULONG> tags;
  for (const auto& [id, p] : props) {
    ULONG tag = p.tag;
    // The two conversions test opposite states of MAPI_UNICODE, so a tag changed here is not
    // changed back by the next line.
    if (PROP_TYPE(tag) == PT_UNICODE && (flags & MAPI_UNICODE) == 0) tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
    if (PROP_TYPE(tag) == PT_STRING8 && (flags & MAPI_UNICODE) != 0) tag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
    tags.push_back(tag);
  }
  return tags;
}

// A MAPI value (8-bit text in `codePage`) into a stored property; nothing
// for PT_ERROR, PT_OBJECT and types the store does not keep.
std::optional<Prop> PropFromValue(const SPropValue& v, uint32_t codePage) {
  // Fills just the member that belongs to the value's type, next to the tag. FillValue is the
  // counterpart that reads the same members back.
  Prop p;
  p.tag = v.ulPropTag;
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2:
      p.number = v.Value.i;
      break;
    case PT_LONG:
      p.number = v.Value.l;
      break;
    case PT_BOOLEAN:
      p.number = v.Value.b;
      break;
    case PT_I8:
    case PT_CURRENCY:
      p.number = v.Value.li;
      break;
    case PT_DOUBLE:
      p.real = v.Value.dbl;
      break;
    case PT_SYSTIME:
      // The high half is widened to 64 bits before the shift; shifting the 32-bit DWORD by 32
      // would be undefined. A high part of 1 and a low part of 2 give 0x100000002.
      p.number = static_cast<int64_t>(uint64_t{v.Value.ft.dwHighDateTime} << 32 | v.Value.ft.dwLowDateTime);
      break;
    case PT_STRING8:
      // Converted from the code page to UTF-8 on the way in, the form the rest of the code expects
      // in `narrow`. A null pointer counts as empty text.
      p.narrow = detail::FromCodePage(v.Value.lpszA ? v.Value.lpszA : "", codePage);
      break;
    case PT_UNICODE:
      p.wide = v.Value.lpszW ? v.Value.lpszW : u"";
      break;
    case PT_BINARY:
      // A length without a pointer cannot be copied, so the value is dropped. Zero length with a
      // null pointer is accepted and gives an empty value.
      if (v.Value.bin.cb != 0 && v.Value.bin.lpb == nullptr) return std::nullopt;
      p.binary.assign(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
      break;
    case PT_CLSID:
      if (v.Value.lpguid == nullptr) return std::nullopt;
      // Copies the 16 bytes of the GUID, so the property does not depend on the caller's memory.
      p.binary.assign(reinterpret_cast<const uint8_t*>(v.Value.lpguid),
                      reinterpret_cast<const uint8_t*>(v.Value.lpguid) + 16);
      break;
    default:
      return std::nullopt;
  }
  return p;
}

// A null array and an array of zero tags both give an empty list. GetProps tells them apart before
// it calls this, since null there asks for all properties.
std::vector<ULONG> TagsOf(const SPropTagArray* tags) {
  std::vector<ULONG> out;
  if (tags != nullptr) out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
  return out;
}

// Does `row` meet `r` (8-bit values in `codePage`)? false for a missing
// property whatever the operator.
bool Meets(const PropMap& row, const SRestriction& r, uint32_t codePage, HRESULT* hr) {
  // Walks the restriction tree by recursion. `hr` is written only when something goes wrong, so
  // the caller sets it to S_OK first and looks at it afterwards; a false result alone does not
  // tell "no match" from "could not decide".
  switch (r.rt) {
    case RES_AND:
    case RES_OR: {
      const bool isAnd = r.rt == RES_AND;
      // The members of an OR are read through resAnd too, since both forms have the same layout of
      // a count and a pointer. The loop stops at the first child that settles the result. With no
      // children, AND gives true and OR gives false.
      for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) {
        const bool m = Meets(row, r.res.resAnd.lpRes[i], codePage, hr);
        if (isAnd && !m) return false;
        if (!isAnd && m) return true;
      }
      return isAnd;
    }
    case RES_NOT:
      // Inverts the child's answer, so NOT around a test on a property the row lacks gives true:
      // the inner test is false for both operators.
      return r.res.resNot.lpRes != nullptr && !Meets(row, *r.res.resNot.lpRes, codePage, hr);
    case RES_PROPERTY: {
      const SPropertyRestriction& pr = r.res.resProperty;
      // Only equality and inequality are supported. Orderings and patterns are refused as too
      // complex instead of being treated as no match.
      if (pr.lpProp == nullptr || (pr.relop != RELOP_EQ && pr.relop != RELOP_NE)) {
        *hr = MAPI_E_TOO_COMPLEX;
        return false;
      }
      try {
        const Prop* have = Find(row, pr.ulPropTag);
        const std::optional<Prop> want = PropFromValue(*pr.lpProp, codePage);
        // Comes before the operator is applied, so RELOP_NE does not match a row without the
        // property either.
        if (have == nullptr || !want) return false;
        bool equal;
        if (PROP_TYPE(want->tag) == PT_STRING8 || PROP_TYPE(want->tag) == PT_UNICODE) {
          // Each side is put into a map of its own so that TextOf can give both in the same form.
          // That lets a stored Unicode value be compared with an 8-bit one from the restriction.
          PropMap one;
          Put(one, *have);
          PropMap other;
          Put(other, *want);
          equal = TextOf(one, want->tag) == TextOf(other, want->tag);
        } else {
          // Compares all three members instead of choosing by type; each type keeps its value in
          // just one of them.
          equal = have->number == want->number && have->real == want->real && have->binary == want->binary;
        }
        return pr.relop == RELOP_EQ ? equal : !equal;
      } catch (...) {
        *hr = MAPI_E_NOT_ENOUGH_MEMORY;
        return false;
      }
    }
    default:
      *hr = MAPI_E_TOO_COMPLEX;
      return false;
  }
}

// ---------------------------------------------------------------------------
// Tables.

class Table final : public com::ComObject<Table, IMAPITable> {
 public:
  // Shared with the session, so a table still held by the client after Logoff sees the change and
  // refuses calls.
  std::shared_ptr<SessionState> session;
  std::vector<PropMap> all;   // the snapshot
  std::vector<PropMap> rows;  // after Restrict
  std::vector<ULONG> columns;
  // Index of the next row to read, from 0 up to and including rows.size(). SeekRow clamps to that
  // range and Restrict goes back to 0; QueryRows subtracts without a check because of it.
  size_t cursor = 0;

  // The thread check comes first. loggedOff is a plain bool that belongs to the owner thread, so
  // it may be read only once the caller is known to be on that thread.
  HRESULT Gate(const char* method) {
    HRESULT hr = detail::Enter(method, session->owner);
    if (FAILED(hr)) return hr;
    return session->loggedOff ? MAPI_E_INVALID_OBJECT : S_OK;
  }

  HRESULT GetLastError(HRESULT, ULONG, MAPIERROR**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT Advise(ULONG, IMAPIAdviseSink*, ULONG*) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT Unadvise(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetStatus(ULONG*, ULONG*) noexcept override { return MAPI_E_NO_SUPPORT; }
  // Replaces the whole column list. Tags are not checked against the rows; a column that a row
  // lacks shows up in QueryRows as a PT_ERROR value.
  HRESULT SetColumns(SPropTagArray* cols, ULONG) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::SetColumns"); FAILED(hr)) return hr;
    if (cols == nullptr || cols->cValues == 0) return MAPI_E_INVALID_PARAMETER;
    try {
      columns = TagsOf(cols);
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return S_OK;
  }
  HRESULT QueryColumns(ULONG, SPropTagArray** out) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::QueryColumns"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    void* block = nullptr;
    // One ULONG holds the count and the others the tags: 8 columns need 9 * 4 = 36 bytes.
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ULONG) * (columns.size() + 1)), &block);
    if (FAILED(hr)) return hr;
    auto* tags = static_cast<SPropTagArray*>(block);
    tags->cValues = static_cast<ULONG>(columns.size());
    FillTrailing(&tags->aulPropTag[0], columns);
    *out = tags;
    return S_OK;
  }
  HRESULT GetRowCount(ULONG, ULONG* count) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::GetRowCount"); FAILED(hr)) return hr;
    if (count == nullptr) return MAPI_E_INVALID_PARAMETER;
    *count = static_cast<ULONG>(rows.size());
    return S_OK;
  }
  HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* sought) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::SeekRow"); FAILED(hr)) return hr;
    int64_t base;
    switch (origin) {
      case BOOKMARK_BEGINNING:
        base = 0;
        break;
      case BOOKMARK_CURRENT:
        base = static_cast<int64_t>(cursor);
        break;
      case BOOKMARK_END:
        base = static_cast<int64_t>(rows.size());
        break;
      default:
        return MAPI_E_INVALID_BOOKMARK;
    }
    // Going past either end stops at that end and is no error. With 10 rows and the cursor at 8, a
    // move of 5 lands on 10 and reports 2 rows sought. The sum is formed in 64 bits, so a large
    // rowCount cannot overflow it.
    const int64_t target = std::clamp<int64_t>(base + rowCount, 0, static_cast<int64_t>(rows.size()));
    if (sought) *sought = static_cast<LONG>(target - base);
    cursor = static_cast<size_t>(target);
    return S_OK;
  }
  HRESULT SeekRowApprox(ULONG, ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT QueryPosition(ULONG* row, ULONG* numerator, ULONG* denominator) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::QueryPosition"); FAILED(hr)) return hr;
    // The position doubles as the numerator of a fraction over the row count. For an empty table
    // the fraction is 0 over 0, so a caller has to test the denominator before dividing.
    if (row) *row = static_cast<ULONG>(cursor);
    if (numerator) *numerator = static_cast<ULONG>(cursor);
    if (denominator) *denominator = static_cast<ULONG>(rows.size());
    return S_OK;
  }
  HRESULT FindRow(SRestriction* restriction, BOOKMARK origin, ULONG flags) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::FindRow"); FAILED(hr)) return hr;
    if (restriction == nullptr) return MAPI_E_INVALID_PARAMETER;
    int64_t start;
    switch (origin) {
      case BOOKMARK_BEGINNING:
        start = 0;
        break;
      case BOOKMARK_CURRENT:
        start = static_cast<int64_t>(cursor);
        break;
      case BOOKMARK_END:
        start = static_cast<int64_t>(rows.size());
        break;
      default:
        return MAPI_E_INVALID_BOOKMARK;
    }
    const bool backward = (flags & DIR_BACKWARD) != 0;
    HRESULT error = S_OK;
    // A forward search tests the starting row itself, while a backward one begins just before it.
    // From BOOKMARK_END of 10 rows, backward starts at row 9, whereas forward finds nothing.
    for (int64_t i = backward ? start - 1 : start; i >= 0 && i < static_cast<int64_t>(rows.size());
         i += backward ? -1 : 1) {
      if (Meets(rows[static_cast<size_t>(i)], *restriction, session->store->CodePage(), &error)) {
        // The cursor moves only on a hit, onto the matching row, so a following QueryRows begins
        // with it.
        cursor = static_cast<size_t>(i);
        return S_OK;
      }
      if (FAILED(error)) return error;
    }
    return MAPI_E_NOT_FOUND;
  }
  // Filters the full snapshot each time, so a new restriction replaces the earlier one instead of
  // narrowing it. A null restriction brings all rows back.
  HRESULT Restrict(SRestriction* restriction, ULONG) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::Restrict"); FAILED(hr)) return hr;
    try {
      std::vector<PropMap> kept;
      HRESULT error = S_OK;
      const uint32_t codePage = session->store->CodePage();
      for (const PropMap& row : all)
        if (restriction == nullptr || Meets(row, *restriction, codePage, &error)) kept.push_back(row);
      // Checked before anything is assigned: if the restriction cannot be evaluated, the previous
      // rows and cursor stay as they were.
      if (FAILED(error)) return error;
      rows = std::move(kept);
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    // The old position has no meaning among the new rows and might lie past their end.
    cursor = 0;
    return S_OK;
  }
  HRESULT CreateBookmark(BOOKMARK*) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT FreeBookmark(BOOKMARK) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT SortTable(SSortOrderSet*, ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT QuerySortOrder(SSortOrderSet**) noexcept override { return MAPI_E_NO_SUPPORT; }
  // A positive count reads forward from the cursor and a negative one takes the rows just before
  // it, in table order either way. Fewer rows than asked for, or none, is still a success with a
  // smaller cRows.
  HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** out) noexcept override {
    if (HRESULT hr = Gate("IMAPITable::QueryRows"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    size_t from = cursor, n;
    if (rowCount >= 0) {
      n = std::min<size_t>(static_cast<size_t>(rowCount), rows.size() - cursor);
    } else {
      // With the cursor at 5 and a count of -3, n is 3, reading starts at row 2 and the cursor
      // ends there. Widening before the negation keeps the smallest LONG from overflowing.
      n = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(rowCount)), cursor);
      from = cursor - n;
    }
    void* block = nullptr;
    // SRowSet already contains one SRow, so n rows need only n - 1 more; the condition keeps n - 1
    // from wrapping when n is 0.
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SRowSet) + sizeof(SRow) * (n == 0 ? 0 : n - 1)), &block);
    if (FAILED(hr)) return hr;
    auto* set = static_cast<SRowSet*>(block);
    set->cRows = 0;
    for (size_t i = 0; i < n; ++i) {
      SRow& row = set->aRow[i];
      bool missing = false;
      // Every row gets a property array of its own, separate from the row set. That is why a row
      // set is released with FreeProws and not with a single MAPIFreeBuffer.
      hr = BuildValues(rows[from + i], columns, session->store->CodePage(), &row.cValues, &row.lpProps, &missing);
      if (FAILED(hr)) {
        FreeProws(set);
        return hr;
      }
      row.ulAdrEntryPad = 0;
      // The count grows only after a row is complete, so FreeProws on the failure path above
      // touches finished rows and not uninitialised memory.
      set->cRows = static_cast<ULONG>(i + 1);
    }
    // Reached only when all rows were built; after a failure the cursor is unchanged and the same
    // read can be tried again.
    if ((flags & TBL_NOADVANCE) == 0) cursor = rowCount >= 0 ? from + n : from;
    *out = set;
    return S_OK;
  }
};

HRESULT MakeTable(std::shared_ptr<SessionState> session, std::vector<PropMap> rows, std::vector<ULONG> columns,
                  IMAPITable** out) {
  // The caller receives the new object's reference. `rows` is copied into the snapshot first and
  // then moved into the visible list, so the order of these two assignments matters.
  Table* t = nullptr;
  HRESULT hr = com::CreateComObject(&t);
  if (FAILED(hr)) return hr;
  t->session = std::move(session);
  t->all = rows;
  t->rows = std::move(rows);
  t->columns = std::move(columns);
  *out = t;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Property streams: every call of a stream handed out by a MAPI object passes
// the gate of that object's session, so a stream used on another thread is
// refused like the object itself.

class MapiStream final : public com::ComObject<MapiStream, com::IStream> {
 public:
  std::shared_ptr<SessionState> session;
  // The stream that does the work. Each method here passes the gate first and then hands its
  // arguments on unchanged, except Clone, which has to wrap its result.
  ComPtr<com::IStream> inner;

  HRESULT Read(void* buffer, ULONG size, ULONG* read) noexcept override {
    if (HRESULT hr = Gate("IStream::Read"); FAILED(hr)) return hr;
    return inner->Read(buffer, size, read);
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) noexcept override {
    if (HRESULT hr = Gate("IStream::Write"); FAILED(hr)) return hr;
    return inner->Write(buffer, size, written);
  }
  HRESULT Seek(int64_t move, DWORD origin, uint64_t* position) noexcept override {
    if (HRESULT hr = Gate("IStream::Seek"); FAILED(hr)) return hr;
    return inner->Seek(move, origin, position);
  }
  HRESULT SetSize(uint64_t size) noexcept override {
    if (HRESULT hr = Gate("IStream::SetSize"); FAILED(hr)) return hr;
    return inner->SetSize(size);
  }
  HRESULT CopyTo(com::IStream* dest, uint64_t size, uint64_t* read, uint64_t* written) noexcept override {
    if (HRESULT hr = Gate("IStream::CopyTo"); FAILED(hr)) return hr;
    return inner->CopyTo(dest, size, read, written);
  }
  HRESULT Commit(DWORD flags) noexcept override {
    if (HRESULT hr = Gate("IStream::Commit"); FAILED(hr)) return hr;
    return inner->Commit(flags);
  }
  HRESULT Revert() noexcept override {
    if (HRESULT hr = Gate("IStream::Revert"); FAILED(hr)) return hr;
    return inner->Revert();
  }
  HRESULT LockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept override {
    if (HRESULT hr = Gate("IStream::LockRegion"); FAILED(hr)) return hr;
    return inner->LockRegion(offset, size, type);
  }
  HRESULT UnlockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept override {
    if (HRESULT hr = Gate("IStream::UnlockRegion"); FAILED(hr)) return hr;
    return inner->UnlockRegion(offset, size, type);
  }
  HRESULT Stat(com::STATSTG* stat, DWORD flags) noexcept override {
    if (HRESULT hr = Gate("IStream::Stat"); FAILED(hr)) return hr;
    return inner->Stat(stat, flags);
  }
  HRESULT Clone(com::IStream** out) noexcept override {
    if (HRESULT hr = Gate("IStream::Clone"); FAILED(hr)) return hr;
    if (out == nullptr) return com::STG_E_INVALIDPOINTER;
    *out = nullptr;
    ComPtr<com::IStream> copy;
    HRESULT hr = inner->Clone(copy.Ref());
    if (FAILED(hr)) return hr;
    // Handing out the inner clone directly would give the client a stream that no longer passes
    // the gate, so the copy is wrapped for the same session.
    return Wrap(session, std::move(copy), out);
  }

  // A stream of `session` over `stream`.
  static HRESULT Wrap(std::shared_ptr<SessionState> session, ComPtr<com::IStream> stream, com::IStream** out) {
    MapiStream* s = nullptr;
    HRESULT hr = com::CreateComObject(&s);
    if (FAILED(hr)) return hr;
    s->session = std::move(session);
    s->inner = std::move(stream);
    *out = s;
    return S_OK;
  }

 private:
  // Checks the thread only; unlike the gates of tables and property objects it does not look at
  // loggedOff.
  HRESULT Gate(const char* method) { return detail::Enter(method, session->owner); }
};

// A commit stream over `bytes` (see com::CreateCommitStream), as a stream of
// `session`.
HRESULT MakePropertyStream(std::shared_ptr<SessionState> session, const std::vector<uint8_t>& bytes, bool readOnly,
                           OnCommit onCommit, com::IStream** out) {
  ComPtr<com::IStream> inner;
  // onCommit receives the stream's bytes on Commit, so what is written stays inside the stream
  // until then. The outer wrapper adds only the gate.
  HRESULT hr = com::CreateCommitStream(bytes, readOnly, std::move(onCommit), inner.Ref());
  if (FAILED(hr)) return hr;
  return MapiStream::Wrap(std::move(session), std::move(inner), out);
}

// ---------------------------------------------------------------------------
// Objects with properties.

// The part every IMAPIProp implementation shares: the gate, the property
// calls and property streams over `Props()`.
template <typename Self, typename I>
class PropObject : public com::ComObject<Self, I> {
 public:
  std::shared_ptr<SessionState> session;
  // False until the code that opens the object grants access. Address book objects leave it so,
  // which makes them read-only.
  bool writable = false;
  // Set by a SaveChanges without a keep-open flag; from then on Gate refuses the object.
  bool closed = false;

  HRESULT GetLastError(HRESULT, ULONG, MAPIERROR**) noexcept override { return MAPI_E_NO_SUPPORT; }

  // Save does the class's own part and the flags then decide what becomes of the object: neither
  // keep-open flag closes it, KEEP_OPEN_READONLY keeps it open without write access, and
  // KEEP_OPEN_READWRITE keeps it as it was. If Save fails, the object stays open and writable, so
  // the client can try again.
  HRESULT SaveChanges(ULONG flags) noexcept override {
    if (HRESULT hr = Gate("SaveChanges"); FAILED(hr)) return hr;
    if (!writable) return MAPI_E_NO_ACCESS;
    HRESULT hr;
    try {
      hr = Save(flags);
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    if (SUCCEEDED(hr) && (flags & (KEEP_OPEN_READWRITE | KEEP_OPEN_READONLY)) == 0) closed = true;
    if (SUCCEEDED(hr) && (flags & KEEP_OPEN_READONLY) != 0) writable = false;
    return hr;
  }

  HRESULT GetProps(SPropTagArray* tags, ULONG flags, ULONG* count, SPropValue** props) noexcept override {
    if (HRESULT hr = Gate("GetProps"); FAILED(hr)) return hr;
    if (count == nullptr || props == nullptr) return MAPI_E_INVALID_PARAMETER;
    try {
      // Null asks for all properties, with text types chosen by `flags`. For an explicit list the
      // type in each tag decides, and `flags` plays no part.
      const std::vector<ULONG> wanted = tags != nullptr ? TagsOf(tags) : AllTags(Props(), flags);
      bool missing = false;
      HRESULT hr = BuildValues(Props(), wanted, session->store->CodePage(), count, props, &missing);
      if (FAILED(hr)) return hr;
      // The warning is a success code: FAILED is false for it, and the caller still owns the
      // returned values, some of them PT_ERROR entries.
      return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }

  HRESULT GetPropList(ULONG flags, SPropTagArray** out) noexcept override {
    if (HRESULT hr = Gate("GetPropList"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    const std::vector<ULONG> tags = AllTags(Props(), flags);
    void* block = nullptr;
    HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(ULONG) * (tags.size() + 1)), &block);
    if (FAILED(hr)) return hr;
    auto* array = static_cast<SPropTagArray*>(block);
    array->cValues = static_cast<ULONG>(tags.size());
    FillTrailing(&array->aulPropTag[0], tags);
    *out = array;
    return S_OK;
  }

  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG options, ULONG flags, IUnknown** out) noexcept override {
    if (HRESULT hr = Gate("OpenProperty"); FAILED(hr)) return hr;
    if (iid == nullptr || out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    // Write access is settled before the output of any form is opened, so OpenSpecial can rely on
    // `writable` whenever it sees MAPI_MODIFY or MAPI_CREATE.
    if ((flags & (MAPI_MODIFY | MAPI_CREATE)) != 0 && !writable) return MAPI_E_NO_ACCESS;
    try {
      // The class is asked first, because attachments open storages and embedded messages under
      // this same call. S_FALSE means that the tag is not special, and the general stream path
      // below takes over.
      HRESULT special = OpenSpecial(tag, *iid, options, flags, out);
      if (special != com::S_FALSE) return special;
      if (!(*iid == com::IID_IStream) && !(*iid == IID_IStreamDocfile)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
      const ULONG type = PROP_TYPE(tag);
      if (type != PT_BINARY && type != PT_STRING8 && type != PT_UNICODE) return MAPI_E_INTERFACE_NOT_SUPPORTED;
      // MAPI_CREATE makes the property anew: whatever it held is discarded.
      const bool create = (flags & MAPI_CREATE) != 0;
      std::vector<uint8_t> bytes;
      // With MAPI_CREATE the old value is not looked up and the stream starts empty. The property
      // itself is replaced only when the stream is committed.
      if (const Prop* p = create ? nullptr : Find(Props(), tag)) {
        if (type == PT_BINARY) {
          bytes = p->binary;
        } else if (type == PT_STRING8) {
          // The client sees the bytes in the store's code page, not in the UTF-8 kept inside; the
          // commit below converts them back.
          const std::string text = detail::ToCodePage(TextOf(Props(), tag), session->store->CodePage());
          bytes.assign(text.begin(), text.end());
        } else {
          const std::u16string text = PROP_TYPE(p->tag) == PT_UNICODE ? p->wide : win::Utf8ToUtf16Lossy(p->narrow);
          // UTF-16 goes out low byte first, whatever the machine's byte order: u'A' (0x0041)
          // becomes 41 00. No terminating NUL is added.
          for (char16_t c : text)
            bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
      } else if (!create) {
        return MAPI_E_NOT_FOUND;
      }
      const bool readOnly = (flags & MAPI_MODIFY) == 0;
      // The commit function holds a reference to the object, so the client may release it while
      // the stream is still in use.
      ComPtr<Self> self(static_cast<Self*>(this));
      // Runs on the stream's Commit and puts the bytes into the object's working copy. They go
      // further only with a later SaveChanges, so the order for a client is write, commit the
      // stream, then save the object.
      auto commit = [self, tag](const std::vector<uint8_t>& data) -> HRESULT {
        Prop p;
        p.tag = tag;
        if (PROP_TYPE(tag) == PT_BINARY) {
          p.binary = data;
        } else if (PROP_TYPE(tag) == PT_STRING8) {
          p.narrow = detail::FromCodePage(std::string(data.begin(), data.end()), self->session->store->CodePage());
        } else {
          // Joins byte pairs again, low byte first. An odd byte at the end is dropped: 5 bytes
          // give 2 characters.
          for (size_t i = 0; i + 1 < data.size(); i += 2)
            p.wide.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        }
        Put(self->Props(), std::move(p));
        return S_OK;
      };
      com::IStream* stream = nullptr;
      // A read-only stream gets an empty commit function, so nothing can be written back through
      // it.
      HRESULT hr = MakePropertyStream(session, bytes, readOnly, readOnly ? OnCommit() : OnCommit(commit), &stream);
      if (FAILED(hr)) return hr;
      *out = stream;
      return S_OK;
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }

  HRESULT SetProps(ULONG count, SPropValue* props, SPropProblemArray** problems) noexcept override {
    if (HRESULT hr = Gate("SetProps"); FAILED(hr)) return hr;
    if (problems) *problems = nullptr;
    if (props == nullptr && count != 0) return MAPI_E_INVALID_PARAMETER;
    if (!writable) return MAPI_E_NO_ACCESS;
    try {
      // Values that PropFromValue does not accept are skipped, and neither the result nor
      // `problems` mentions them. Values set before a memory failure stay set, as there is no
      // rollback.
      for (ULONG i = 0; i < count; ++i)
        if (std::optional<Prop> p = PropFromValue(props[i], session->store->CodePage())) Put(Props(), std::move(*p));
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    return S_OK;
  }

  // Tags that are absent do not stop the others from being deleted. The call still succeeds and
  // lists them in `problems` if the caller asked for that. A tag given twice is deleted the first
  // time and reported as missing the second.
  HRESULT DeleteProps(SPropTagArray* tags, SPropProblemArray** problems) noexcept override {
    if (HRESULT hr = Gate("DeleteProps"); FAILED(hr)) return hr;
    if (problems) *problems = nullptr;
    if (tags == nullptr) return MAPI_E_INVALID_PARAMETER;
    if (!writable) return MAPI_E_NO_ACCESS;
    std::vector<SPropProblem> missing;
    for (ULONG i = 0; i < tags->cValues; ++i) {
      const ULONG tag = tags->aulPropTag[i];
      if (Find(Props(), tag) == nullptr) {
        missing.push_back(SPropProblem{i, tag, MAPI_E_NOT_FOUND});
      } else {
        // The map is keyed by property id alone, so the entry is removed whatever type the tag
        // names.
        Props().erase(PROP_ID(tag));
      }
    }
    if (problems && !missing.empty()) {
      void* block = nullptr;
      HRESULT hr = MAPIAllocateBuffer(
          static_cast<ULONG>(sizeof(SPropProblemArray) + sizeof(SPropProblem) * missing.size()), &block);
      if (FAILED(hr)) return hr;
      auto* array = static_cast<SPropProblemArray*>(block);
      array->cProblem = static_cast<ULONG>(missing.size());
      FillTrailing(&array->aProblem[0], missing);
      *problems = array;
    }
    return S_OK;
  }

  HRESULT CopyTo(ULONG, const IID*, SPropTagArray*, ULONG, void*, const IID*, void*, ULONG,
                 SPropProblemArray**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CopyProps(SPropTagArray*, ULONG, void*, const IID*, void*, ULONG, SPropProblemArray**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetNamesFromIDs(SPropTagArray**, com::GUID*, ULONG, ULONG*, void***) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetIDsFromNames(ULONG, void**, ULONG, SPropTagArray**) noexcept override { return MAPI_E_NO_SUPPORT; }

  virtual PropMap& Props() = 0;

 protected:
  // Every MAPI property object is an IMAPIProp as well.
  void* FindExtraInterface(const IID& iid) noexcept override {
    return iid == IID_IMAPIProp ? static_cast<IMAPIProp*>(static_cast<I*>(this)) : nullptr;
  }
  // "<interface>::<method>" through the gate, then whether the object is
  // still usable.
  HRESULT Gate(const char* method) {
    // The name lives on the stack: a fault raised inside Enter unwinds
    // without running destructors.
    char name[64];
    std::snprintf(name, sizeof name, "%s::%s", Kind(), method);
    HRESULT hr = detail::Enter(name, session->owner);
    if (FAILED(hr)) return hr;
    // Tested after the thread check, since both flags are plain members meant for the owner
    // thread.
    return session->loggedOff || closed ? MAPI_E_INVALID_OBJECT : S_OK;
  }
  virtual const char* Kind() const = 0;
  virtual HRESULT Save(ULONG flags) = 0;
  // An object form of a property the class offers (S_FALSE: none here).
  virtual HRESULT OpenSpecial(ULONG, const IID&, ULONG, ULONG, IUnknown**) { return com::S_FALSE; }
};

// A read-only view of one address book entry. It has its own copy of the properties, taken when
// the entry was opened.
class MailUser final : public PropObject<MailUser, IMailUser> {
 public:
  PropMap props;
  PropMap& Props() override { return props; }

 protected:
  const char* Kind() const override { return "IMailUser"; }
  // `writable` is never set for this class, so SaveChanges refuses before it gets here; the
  // override is needed because Save is pure virtual.
  HRESULT Save(ULONG) override { return MAPI_E_NO_ACCESS; }
};

class AddrBook final : public PropObject<AddrBook, IAddrBook> {
 public:
  // Nothing in the code here fills this map, so GetProps with a null tag list gives no values.
  PropMap props;
  PropMap& Props() override { return props; }

  // Looks the id up in the session's store and wraps the result in a new MailUser that shares this
  // session, so the user obeys the same thread and logoff rules as the book.
  HRESULT OpenEntry(ULONG cb, const uint8_t* id, const IID* iid, ULONG, ULONG* type, IUnknown** out) noexcept override {
    if (HRESULT hr = Gate("OpenEntry"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (id == nullptr || cb == 0) return MAPI_E_INVALID_ENTRYID;
    // A null iid accepts the default interface. An unsupported one is refused before the store is
    // asked.
    if (iid != nullptr && !(*iid == IID_IMailUser) && !(*iid == IID_IMAPIProp)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    try {
      std::optional<PropMap> user = session->store->FindMailUser(std::vector<uint8_t>(id, id + cb));
      if (!user) return MAPI_E_NOT_FOUND;
      MailUser* m = nullptr;
      HRESULT hr = com::CreateComObject(&m);
      if (FAILED(hr)) return hr;
      m->session = session;
      m->props = std::move(*user);
      if (type) *type = MAPI_MAILUSER;
      *out = static_cast<IMailUser*>(m);
      return S_OK;
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }

 protected:
  const char* Kind() const override { return "IAddrBook"; }
  HRESULT Save(ULONG) override { return MAPI_E_NO_ACCESS; }
};

class Attach;

// A message: stored (saved into the store by entry id) or embedded (saved
// into the attachment object it was opened from).
class Message final : public PropObject<Message, IMessage> {
 public:
  std::shared_ptr<MessageData> data;  // the working copy
  std::vector<uint8_t> entryId;       // stored messages
  // Set when the message is opened and again after each save. Save passes it back to the store,
  // together with whether FORCE_SAVE was given.
  uint64_t version = 0;
  // Its presence is what tells Save that this message is embedded; entryId and version are not
  // used then.
  std::shared_ptr<AttachmentData> parentAttach;  // embedded messages: the attachment object's working copy

  PropMap& Props() override { return data->props; }

  HRESULT GetAttachmentTable(ULONG, IMAPITable** out) noexcept override {
    if (HRESULT hr = Gate("GetAttachmentTable"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    try {
      // Each attachment carries its size from when it was placed here.
      std::vector<PropMap> rows;
      // The property maps are copied, so the table shows the attachments as they are now. Later
      // additions or deletions need a new table.
      for (const auto& [n, a] : data->attachments) rows.push_back(a->props);
      return MakeTable(session, std::move(rows),
                       {PR_ATTACH_NUM, PR_ATTACH_METHOD, PR_DISPLAY_NAME_W, PR_ATTACH_SIZE, PR_ATTACH_FILENAME_W,
                        PR_ATTACH_LONG_FILENAME_W, PR_ATTACH_MIME_TAG_W, PR_RENDERING_POSITION},
                       out);
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  HRESULT OpenAttach(ULONG number, const IID* iid, ULONG flags, IAttach** out) noexcept override;
  HRESULT CreateAttach(const IID* iid, ULONG flags, ULONG* number, IAttach** out) noexcept override;
  HRESULT DeleteAttach(ULONG number, ULONG, void*, ULONG) noexcept override {
    if (HRESULT hr = Gate("DeleteAttach"); FAILED(hr)) return hr;
    if (!writable) return MAPI_E_NO_ACCESS;
    // Acts on the working copy only; the store sees the deletion when the message is saved.
    // nextAttachNumber is not lowered, so the freed number is not handed out again by the counter.
    return data->attachments.erase(number) == 1 ? S_OK : MAPI_E_NOT_FOUND;
  }
  HRESULT GetRecipientTable(ULONG, IMAPITable** out) noexcept override {
    if (HRESULT hr = Gate("GetRecipientTable"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    try {
      return MakeTable(session, data->recipients,
                       {PR_ROWID, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_W, PR_ADDRTYPE_W, PR_EMAIL_ADDRESS_W, PR_ENTRYID},
                       out);
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  HRESULT ModifyRecipients(ULONG, void*) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT SubmitMessage(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT SetReadFlag(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }

 protected:
  const char* Kind() const override { return "IMessage"; }
  // Saves one level. An embedded message goes into the attachment object it came from, which must
  // then be saved into its message, and that message into the store. A change two levels deep
  // therefore needs a SaveChanges on each object, from the inside out.
  HRESULT Save(ULONG flags) override {
    if (parentAttach) {
      // Only this level: what lies below was brought up to date when it was
      // saved into this message.
      data->UpdateOwnLevel();
      // The attachment gets a copy, so further edits to this message stay private until it is
      // saved again. The copy shares the entries of the attachment map; Attach::Save replaces such
      // an entry instead of writing through it, which keeps the sharing harmless.
      parentAttach->embedded = std::make_shared<MessageData>(*data);
      Put(parentAttach->props, MakeLong(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
      return S_OK;
    }
    // The store receives a copy for the same reason: the working copy stays open to edits that
    // have not been saved yet.
    HRESULT hr =
        session->store->SaveMessage(entryId, std::make_shared<MessageData>(*data), version, (flags & FORCE_SAVE) != 0);
    if (FAILED(hr)) return hr;
    // Into the same working copy: attachment objects opened before the save
    // write into it when they are saved.
    if (auto saved = session->store->OpenMessage(entryId, &version)) *data = std::move(*saved);
    return S_OK;
  }
};

class Attach final : public PropObject<Attach, IAttach> {
 public:
  std::shared_ptr<AttachmentData> data;  // the working copy
  // Shared with the message object, so an attachment can still be saved after the client has
  // released the message object.
  std::shared_ptr<MessageData> parent;   // the message object's working copy
  ULONG number = 0;
  // Set while a writable storage is out. Save reads the attachment's content from here, so what
  // the client writes into the storage reaches `data` only then.
  ComPtr<com::ILockBytes> storageBytes;  // the bytes behind a storage handed out

  PropMap& Props() override { return data->props; }

 protected:
  const char* Kind() const override { return "IAttach"; }

  // Places a copy of this attachment in the message's working copy, replacing any earlier entry
  // with its number. Nothing is stored until the message itself is saved.
  HRESULT Save(ULONG) override {
    if (storageBytes) {
      // Fetches the storage's current bytes before the copy below is made; the other way round,
      // the message would get the old content.
      HRESULT hr = com::ReadAllBytes(storageBytes.Get(), &data->storage);
      if (FAILED(hr)) return hr;
    }
    parent->attachments[number] = std::make_shared<AttachmentData>(*data);
    parent->UpdateOwnLevel();  // its size
    // Saving a message reloads its working copy, counter included, so an attachment numbered
    // before that may now be at or past the counter. With number 4 and a counter of 3, the counter
    // becomes 5 and number 4 is not given out twice.
    if (number >= parent->nextAttachNumber) parent->nextAttachNumber = number + 1;
    return S_OK;
  }

  // Offers three forms of PR_ATTACH_DATA_OBJ: an embedded message, an OLE storage, and a stream
  // over the storage's bytes. Any other tag gives S_FALSE, which sends OpenProperty on to its
  // general path.
  HRESULT OpenSpecial(ULONG tag, const IID& iid, ULONG options, ULONG flags, IUnknown** out) override {
    if (PROP_ID(tag) != PROP_ID(PR_ATTACH_DATA_OBJ) || PROP_TYPE(tag) != PT_OBJECT) return com::S_FALSE;
    const bool create = (flags & MAPI_CREATE) != 0;
    const bool modify = (flags & MAPI_MODIFY) != 0;
    // MAPI_CREATE makes each form anew, discarding what the attachment held.
    if (iid == IID_IMessage) {
      if (!data->embedded || create) {
        if (!create) return MAPI_E_NOT_FOUND;
        // Makes a new MessageData instead of clearing the old one, which copies held elsewhere may
        // still point to.
        data->embedded = std::make_shared<MessageData>();
        Put(data->embedded->props, MakeWide(PR_MESSAGE_CLASS_W, u"IPM.Note"));
        Put(data->props, MakeLong(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
      }
      Message* m = nullptr;
      HRESULT hr = com::CreateComObject(&m);
      if (FAILED(hr)) return hr;
      m->session = session;
      m->data = std::make_shared<MessageData>(*data->embedded);  // its level: what lies below is shared
      // The message saves itself into this working copy, not into the outer message, so this
      // attachment has to be saved afterwards.
      m->parentAttach = data;
      m->writable = writable && (modify || create);
      *out = static_cast<IMessage*>(m);
      return S_OK;
    }
    if (iid == com::IID_IStorage) {
      if (data->storage.empty() && !create) return MAPI_E_NOT_FOUND;
      ComPtr<com::ILockBytes> bytes;
      HRESULT hr = com::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Ref());
      if (FAILED(hr)) return hr;
      // Fresh means starting an empty storage, either because the client asked for a new one or
      // because there are no bytes to open. Otherwise the existing bytes are copied into the
      // memory block, so `data->storage` is not touched by the client's writes.
      const bool fresh = data->storage.empty() || create;
      ULONG written = 0;
      if (!fresh) {
        hr = bytes->WriteAt(0, data->storage.data(), static_cast<ULONG>(data->storage.size()), &written);
        if (FAILED(hr)) return hr;
      }
      // The two low bits of `options` are the access mode. With MAPI_MODIFY, a mode of read (0) is
      // raised to read and write, while write (1) and read-write (2) are kept. Without it the
      // storage is opened for reading whatever was asked.
      const DWORD access =
          modify ? ((options & 3) == com::STGM_READ ? com::STGM_READWRITE : (options & 3)) : com::STGM_READ;
      com::IStorage* storage = nullptr;
      if (fresh) {
        hr = com::StgCreateDocfileOnILockBytes(
            bytes.Get(), com::STGM_CREATE | com::STGM_READWRITE | com::STGM_SHARE_EXCLUSIVE, 0, &storage);
        Put(data->props, MakeLong(PR_ATTACH_METHOD, ATTACH_OLE));
      } else {
        hr = com::StgOpenStorageOnILockBytes(bytes.Get(), nullptr, access | com::STGM_SHARE_EXCLUSIVE, nullptr, 0,
                                             &storage);
      }
      // Bytes that are not a valid compound file are a fault of the content, so these two storage
      // errors become MAPI's code for corrupt data. Other errors pass through unchanged.
      if (FAILED(hr))
        return hr == com::STG_E_INVALIDHEADER || hr == com::STG_E_DOCFILECORRUPT ? MAPI_E_CORRUPT_DATA : hr;
      // A storage opened only for reading is not remembered, so Save leaves the attachment's bytes
      // alone.
      if (modify || create) storageBytes = bytes;
      *out = storage;
      return S_OK;
    }
    if (iid == IID_IStreamDocfile) {
      if (data->storage.empty() && !create) return MAPI_E_NOT_FOUND;
      ComPtr<Attach> self(this);
      auto commit = [self](const std::vector<uint8_t>& bytes) -> HRESULT {
        // Takes effect in the attachment's working copy on Commit. Clearing storageBytes matters
        // because Save would otherwise read the older storage back over these bytes.
        self->data->storage = bytes;
        self->storageBytes = nullptr;  // the stream's bytes win over a storage handed out before
        return S_OK;
      };
      com::IStream* stream = nullptr;
      HRESULT hr = MakePropertyStream(session, create ? std::vector<uint8_t>() : data->storage, !modify,
                                      modify ? OnCommit(commit) : OnCommit(), &stream);
      if (FAILED(hr)) return hr;
      *out = stream;
      return S_OK;
    }
    return MAPI_E_INTERFACE_NOT_SUPPORTED;
  }
};

HRESULT Message::OpenAttach(ULONG number, const IID* iid, ULONG flags, IAttach** out) noexcept {
  if (HRESULT hr = Gate("OpenAttach"); FAILED(hr)) return hr;
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (iid != nullptr && !(*iid == IID_IAttachment) && !(*iid == IID_IMAPIProp)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  auto it = data->attachments.find(number);
  // Only attachments already saved into the message are found; one from CreateAttach appears here
  // after its own SaveChanges.
  if (it == data->attachments.end()) return MAPI_E_NOT_FOUND;
  try {
    Attach* a = nullptr;
    HRESULT hr = com::CreateComObject(&a);
    if (FAILED(hr)) return hr;
    a->session = session;
    a->data = std::make_shared<AttachmentData>(*it->second);  // its level: an embedded message is shared
    a->parent = data;
    a->number = number;
    // The attachment is never more writable than its message. Asking for MAPI_MODIFY on a
    // read-only message gives a read-only attachment and no error here; the refusal comes when a
    // write is tried.
    a->writable = writable && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    *out = a;
    return S_OK;
  } catch (...) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}

HRESULT Message::CreateAttach(const IID* iid, ULONG, ULONG* number, IAttach** out) noexcept {
  if (HRESULT hr = Gate("CreateAttach"); FAILED(hr)) return hr;
  if (out == nullptr || number == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!writable) return MAPI_E_NO_ACCESS;
  if (iid != nullptr && !(*iid == IID_IAttachment) && !(*iid == IID_IMAPIProp)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
  try {
    Attach* a = nullptr;
    HRESULT hr = com::CreateComObject(&a);
    if (FAILED(hr)) return hr;
    a->session = session;
    a->data = std::make_shared<AttachmentData>();
    // The number is taken at once, though the attachment joins the message only when it is saved.
    // Two attachments created before either is saved thus get different numbers, and one that is
    // dropped unsaved leaves a gap.
    a->number = data->nextAttachNumber++;
    Put(a->data->props, MakeLong(PR_ATTACH_NUM, a->number));
    Put(a->data->props, MakeLong(PR_ATTACH_METHOD, NO_ATTACHMENT));
    // The shared working copy is where Attach::Save will insert the new entry.
    a->parent = data;
    a->writable = true;
    *number = a->number;
    *out = a;
    return S_OK;
  } catch (...) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}

class Session final : public com::ComObject<Session, IMAPISession> {
 public:
  // One state per logon, handed to every object opened from here. Logoff changes it in one place
  // and those objects see it.
  std::shared_ptr<SessionState> state;

  HRESULT Gate(const char* method) {
    HRESULT hr = detail::Enter(method, state->owner);
    if (FAILED(hr)) return hr;
    return state->loggedOff ? MAPI_E_INVALID_OBJECT : S_OK;
  }

  HRESULT GetLastError(HRESULT, ULONG, MAPIERROR**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetMsgStoresTable(ULONG, IMAPITable**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenMsgStore(ULONG, ULONG, const uint8_t*, const IID*, ULONG, void**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT OpenAddressBook(ULONG, const IID* iid, ULONG, IAddrBook** out) noexcept override {
    if (HRESULT hr = Gate("IMAPISession::OpenAddressBook"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (iid != nullptr && !(*iid == IID_IAddrBook)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    AddrBook* book = nullptr;
    HRESULT hr = com::CreateComObject(&book);
    if (FAILED(hr)) return hr;
    // Only the session is set, so the book starts with no properties and without write access.
    book->session = state;
    *out = book;
    return S_OK;
  }
  HRESULT OpenProfileSection(const void*, const IID*, ULONG, void**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetStatusTable(ULONG, IMAPITable**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT OpenEntry(ULONG cb, const uint8_t* id, const IID* iid, ULONG flags, ULONG* type,
                    IUnknown** out) noexcept override {
    if (HRESULT hr = Gate("IMAPISession::OpenEntry"); FAILED(hr)) return hr;
    if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    if (id == nullptr || cb == 0) return MAPI_E_INVALID_ENTRYID;
    if (iid != nullptr && !(*iid == IID_IMessage) && !(*iid == IID_IMAPIProp)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    try {
      std::vector<uint8_t> entryId(id, id + cb);
      uint64_t version = 0;
      // Also sets `version`, which the message keeps for its later save.
      std::shared_ptr<MessageData> data = state->store->OpenMessage(entryId, &version);
      if (!data) return MAPI_E_NOT_FOUND;
      Message* m = nullptr;
      HRESULT hr = com::CreateComObject(&m);
      if (FAILED(hr)) return hr;
      m->session = state;
      m->data = std::move(data);
      m->entryId = std::move(entryId);
      m->version = version;
      // Write access is granted on request alone, with either flag; the store is not consulted
      // about it here.
      m->writable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
      if (type) *type = MAPI_MESSAGE;
      *out = static_cast<IMessage*>(m);
      return S_OK;
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  HRESULT CompareEntryIDs(ULONG cb1, const uint8_t* id1, ULONG cb2, const uint8_t* id2, ULONG,
                          ULONG* result) noexcept override {
    if (HRESULT hr = Gate("IMAPISession::CompareEntryIDs"); FAILED(hr)) return hr;
    if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
    *result = cb1 == cb2 && (cb1 == 0 || std::memcmp(id1, id2, cb1) == 0);
    return S_OK;
  }
  HRESULT Advise(ULONG, const uint8_t*, ULONG, IMAPIAdviseSink*, ULONG*) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT Unadvise(ULONG) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT MessageOptions(ULONG, ULONG, const char16_t*, IMessage*) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT QueryDefaultMessageOpt(const char16_t*, ULONG, ULONG*, SPropValue**) noexcept override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT EnumAdrTypes(ULONG, ULONG*, char16_t***) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT QueryIdentity(ULONG*, uint8_t**) noexcept override { return MAPI_E_NO_SUPPORT; }
  HRESULT Logoff(ULONG, ULONG, ULONG) noexcept override {
    if (HRESULT hr = Gate("IMAPISession::Logoff"); FAILED(hr)) return hr;
    // Tables and property objects of this logon fail with MAPI_E_INVALID_OBJECT from now on, and
    // so does a second Logoff. Their memory is still released by reference count in the usual way.
    state->loggedOff = true;
    return S_OK;
  }
};

// Process-wide initialisation.
thread_local int t_mapiInits = 0;  // successful MAPIInitialize calls of this thread not yet undone
thread_local int t_comInits = 0;   // apartments MAPIInitialize entered on this thread

}  // namespace

HRESULT MAPIInitialize(void* init) noexcept {
  // A default thread id stands for no thread: there is no session yet whose owner could be
  // checked.
  HRESULT hr = detail::Enter("MAPIInitialize", std::thread::id());
  if (FAILED(hr)) return hr;
  const ULONG flags = init != nullptr ? static_cast<MAPIINIT_0*>(init)->ulFlags : 0;
  if ((flags & MAPI_NO_COINIT) == 0) {
    hr = com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED);
    // The thread is already in another kind of apartment. Returning before either counter changes
    // means that no MAPIUninitialize is owed for this call.
    if (hr == com::RPC_E_CHANGED_MODE) return hr;
    // S_FALSE, for a thread already in such an apartment, counts as success too and needs its own
    // CoUninitialize.
    if (SUCCEEDED(hr)) ++t_comInits;
  }
  ++t_mapiInits;
  return S_OK;
}

void MAPIUninitialize() noexcept {
  (void)detail::Enter("MAPIUninitialize", std::thread::id());
  // Keeps surplus calls from driving the count below zero, and from leaving an apartment that
  // MAPIInitialize did not enter.
  if (t_mapiInits == 0) return;  // this thread has nothing to undo
  --t_mapiInits;
  if (t_comInits > 0) {
    --t_comInits;
    com::CoUninitialize();
  }
}

// Gives each logon a new SessionState, so logging off one session does not affect another. The
// calling thread becomes the owner, and the profile name and password are not looked at.
HRESULT MAPILogonEx(uintptr_t, const void*, const void*, ULONG flags, IMAPISession** out) noexcept {
  HRESULT hr = detail::Enter("MAPILogonEx", std::thread::id());
  if (FAILED(hr)) return hr;
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (t_mapiInits == 0) return MAPI_E_NOT_INITIALIZED;  // every thread that logs on initialises first
  if ((flags & MAPI_EXTENDED) == 0) return MAPI_E_LOGON_FAILED;
  std::shared_ptr<Store> store = CurrentStore();
  // Without a current store there is nothing to log on to.
  if (!store) return MAPI_E_LOGON_FAILED;
  try {
    Session* s = nullptr;
    hr = com::CreateComObject(&s);
    if (FAILED(hr)) return hr;
    s->state = std::make_shared<SessionState>();
    s->state->owner = std::this_thread::get_id();
    s->state->store = std::move(store);
    *out = s;
    return S_OK;
  } catch (...) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}

// Asks GetProps for a single tag and turns a missing value into an error code. On success the
// caller frees the one value with MAPIFreeBuffer.
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** out) noexcept {
  if (object == nullptr || out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = tag;
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = object->GetProps(tags.Get(), 0, &count, &values);
  if (FAILED(hr)) return hr;
  // GetProps reports a missing property with a warning, which FAILED lets through, so the entry's
  // type has to be checked. The buffer is freed here because the caller gets only the code.
  if (count != 1 || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    const HRESULT error = count == 1 ? values[0].Value.err : MAPI_E_NOT_FOUND;
    MAPIFreeBuffer(values);
    return error;
  }
  *out = values;
  return S_OK;
}

HRESULT HrQueryAllRows(IMAPITable* table, SPropTagArray* columns, SRestriction* restriction, SSortOrderSet* sort,
                       LONG maxRows, SRowSet** rows) noexcept {
  if (table == nullptr || rows == nullptr) return MAPI_E_INVALID_PARAMETER;
  *rows = nullptr;
  // Tables here cannot sort, so the call is refused before the table's columns or restriction are
  // changed.
  if (sort != nullptr) return MAPI_E_TOO_COMPLEX;
  HRESULT hr;
  if (columns != nullptr && FAILED(hr = table->SetColumns(columns, 0))) return hr;
  if (restriction != nullptr && FAILED(hr = table->Restrict(restriction, 0))) return hr;
  // Restrict comes before the count, which covers only the rows it keeps. Rewinding matters when
  // no restriction was given, as the cursor may then stand anywhere.
  if (FAILED(hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
  ULONG count = 0;
  if (FAILED(hr = table->GetRowCount(0, &count))) return hr;
  // Zero or a negative maxRows means all rows. Of 10 rows, a maxRows of 3 returns the first 3, and
  // the remaining ones are not reported as an error.
  const LONG want = maxRows > 0 ? std::min<LONG>(maxRows, static_cast<LONG>(count)) : static_cast<LONG>(count);
  return table->QueryRows(want, 0, rows);
}

// Unpacks the whole text at once and hands out a stream over it. Writes are packed again only on
// that stream's Commit, which replaces the content of the compressed stream.
HRESULT WrapCompressedRTFStream(com::IStream* compressed, ULONG flags, com::IStream** out) noexcept {
  if (compressed == nullptr || out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // A property stream's wrapper belongs to the same session (and thread).
  auto* owned = dynamic_cast<MapiStream*>(compressed);
  // A stream that is not one of ours has no session, so the call below is made without an owner
  // thread.
  std::shared_ptr<SessionState> session = owned != nullptr ? owned->session : nullptr;
  HRESULT hr = detail::Enter("WrapCompressedRTFStream", session ? session->owner : std::thread::id());
  if (FAILED(hr)) return hr;
  try {
    // MAPI_CREATE: a new text; what the compressed stream holds is not read.
    std::vector<uint8_t> raw;
    if ((flags & MAPI_CREATE) == 0) {
      std::vector<uint8_t> packed;
      hr = com::ReadAllBytes(compressed, &packed);
      if (FAILED(hr)) return hr;
      // An empty stream is taken as empty text, since it has no header to decode. The output limit
      // keeps a small input from growing without bound.
      if (!packed.empty() && rtf::Decompress(packed, rtf::kDefaultMaxOutput, &raw) != rtf::Result::kOk)
        return MAPI_E_CORRUPT_DATA;
    }
    const bool modify = (flags & MAPI_MODIFY) != 0;
    // Keeps the compressed stream alive for the commit, even if the client releases its own
    // reference first.
    ComPtr<com::IStream> target(compressed);
    auto commit = [target, flags](const std::vector<uint8_t>& text) -> HRESULT {
      const std::vector<uint8_t> bytes =
          (flags & STORE_UNCOMPRESSED_RTF) != 0 ? rtf::StoreUncompressed(text) : rtf::Compress(text);
      // Emptied first, so a shorter result leaves no tail of the old bytes. The seek is needed
      // because reading the stream above has moved its position.
      HRESULT hr = target->SetSize(0);
      if (SUCCEEDED(hr)) hr = target->Seek(0, com::STREAM_SEEK_SET, nullptr);
      ULONG written = 0;
      if (SUCCEEDED(hr)) hr = target->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
      // Passes the commit on, so one Commit on the text stream also reaches the property behind a
      // property stream. The object that owns the property still has to be saved.
      if (SUCCEEDED(hr)) hr = target->Commit(0);
      return hr;
    };
    // Without a session the plain commit stream is handed out; otherwise it is wrapped, so the
    // text stream is bound to the same thread as the compressed one.
    if (!session) return com::CreateCommitStream(raw, !modify, modify ? OnCommit(commit) : OnCommit(), out);
    return MakePropertyStream(std::move(session), raw, !modify, modify ? OnCommit(commit) : OnCommit(), out);
  } catch (...) {
    return MAPI_E_NOT_ENOUGH_MEMORY;
  }
}

}  // namespace mapi
