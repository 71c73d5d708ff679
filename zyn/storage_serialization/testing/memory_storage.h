// zyn/storage_serialization/testing/memory_storage.h
//
// `zyn::testing::MemoryStorage`: an in-memory `zyn::storage::IDataStorage`
// node tree for tests of the storage serializer and of the value
// serializers that write into a storage. Values and children keep their
// creation order; Dump() prints the tree as text so that a test can compare
// a whole stored layout at once.
//
//   zyn::objptr_t<zyn::testing::MemoryStorage> root = zyn::testing::MemoryStorage::Create();
//   ... serializer->Serialize(&object, root.get(), 0, nullptr) ...
//   EXPECT_EQ(root->Dump(), "unique_id = i32 0x58e5a230\nvalue = str \"1.2.3.4\"\n");
//
// Not synchronised: a tree belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/meta/ser_value.h"
#include "zyn/serialization/data_storage.h"

namespace zyn::testing {

// zyn::testing::MemoryStorage
//
// Behaviour of the slots:
//   CreateChild    reuses an existing child of that name, else appends one;
//   RemoveChild    drops the child and its subtree (ePathNotFound if none);
//   OpenChild      ePathNotFound when there is no such child;
//   GetChildName   a buffer of *size characters; eBufferTooSmall
//                  with *size the characters needed when the name and its
//                  NUL do not fit; eInvalidIndex for an index past the end;
//   SetValue       stores a copy (a by-reference kind is read through its
//                  pointer, a byte range is kept as a byte vector); replaces
//                  an earlier value of that name in its place; kinds 0, 1,
//                  13 and 17 answer eInvalidType;
//   GetValue       eFileNotFound when there is no such value;
//                  eInvalidType when the stored kind differs
//                  from the expected one (a byte range also needs exactly
//                  its room in bytes); by-reference kinds are written
//                  through their pointer;
//   unused slots   eNotImplemented.
// QueryInterface answers only id 0. A node lives as long as it is
// referenced, by its parent or by a caller.
class MemoryStorage final : public storage::IDataStorage {
 public:
  // A new, empty root node (the only reference).
  static objptr_t<MemoryStorage> Create();

  MemoryStorage(const MemoryStorage&) = delete;
  MemoryStorage& operator=(const MemoryStorage&) = delete;

  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  result_t CreateChild(const char* name, storage::IDataStorage** out) noexcept override;
  result_t RemoveChild(const char* name) noexcept override;
  result_t OpenChild(const char* name, storage::IDataStorage** out) noexcept override;
  result_t GetChildCount(uint32_t* count) noexcept override;
  result_t GetChildName(uint32_t index, char* buffer, uint32_t* size) noexcept override;
  result_t GetValueCount(uint32_t* count) noexcept override;
  result_t SetValue(const char* name, const SerValue* value, uint64_t argument) noexcept override;
  result_t GetValue(const char* name, SerValue* value, uint64_t argument) noexcept override;

  // zyn::testing::MemoryStorage::Dump()
  //
  // The subtree as text, one line per entry in creation order, children
  // indented by two spaces:
  //   name = kind payload        a value: bool 0|1, u8/u16/u32/u64 and
  //                              i8/i16/i32/i64 as 0x and lower-case hex of
  //                              the bits, f64 with 17 significant digits,
  //                              time 0x..., str "text", wstr "text" (units
  //                              below 0x80 as characters, others \uXXXX),
  //                              bytes followed by the bytes in hex
  //   name {                     a child, then its entries, then "}"
  std::string Dump() const;

  // Test access without going through the interface: the child `name` or
  // null (borrowed), and the stored value `name` or null.
  MemoryStorage* FindChild(const std::string& name) const noexcept;
  const SerValue* FindValue(const std::string& name) const noexcept;
  // The storageArgument the last SetValue of `name` passed (0 if none).
  uint64_t ArgumentOf(const std::string& name) const noexcept;

 private:
  MemoryStorage() = default;
  ~MemoryStorage();

  struct Entry {
    std::string name;
    MemoryStorage* child = nullptr;  // one reference; null for a value
    SerValue value;                  // kind 0 for a child
    uint64_t argument = 0;
  };

  Entry* Find(const std::string& name, bool child) noexcept;
  const Entry* Find(const std::string& name, bool child) const noexcept;
  void DumpInto(std::string& out, int depth) const;

  std::atomic<uint32_t> m_refs{0};
  std::vector<std::unique_ptr<Entry>> m_entries;  // creation order
};

}  // namespace zyn::testing
