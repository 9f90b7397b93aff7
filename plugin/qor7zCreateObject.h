// Objects that CreateObject can create, and the registry of their classes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "plugin/qor7zUtils.h"

// Base of every class that CreateObject can create.
class Tqor7zObject : public TqorInterfacedObject {};

// A class descriptor: the class-level operations, callable without an
// instance. Create makes a new instance (reference count 0).
struct Tqor7zObjectClass {
  Tqor7zObject* (*Create)();
  GUID (*GetFormatClassID)();
};

// An append-only sequence that grows as the registries do: by a quarter of
// the capacity above 64, by 16 above 8, else by 4.
template <class T>
class TqorClassList {
 public:
  TqorClassList() = default;
  TqorClassList(const TqorClassList&) = delete;
  TqorClassList& operator=(const TqorClassList&) = delete;
  ~TqorClassList() { std::free(FItems); }

  static int32_t GrowthStep(int32_t capacity) {
    if (capacity > 64) return capacity / 4;
    if (capacity > 8) return 16;
    return 4;
  }

  void Append(T item) {
    if (FCount == FCapacity) {
      int32_t capacity = FCapacity + GrowthStep(FCapacity);
      // NOLINTNEXTLINE(bugprone-sizeof-expression): T is the item type, a pointer in some lists
      void* grown = std::realloc(FItems, sizeof(T) * static_cast<size_t>(capacity));
      if (!grown) throw std::bad_alloc();
      FItems = static_cast<T*>(grown);
      FCapacity = capacity;
    }
    FItems[FCount++] = item;
  }
  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return FCapacity; }
  T operator[](int32_t index) const { return FItems[index]; }

 private:
  T* FItems = nullptr;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
};

const TqorClassList<const Tqor7zObjectClass*>& ObjectRegistry();
void RegisterObjectClass(const Tqor7zObjectClass* objectClass);

// CreateObject's work: finds the class by ID in the registry, creates an
// instance and asks it for the interface.
HRESULT CreateObjectFromRegistry(const GUID* classID, const GUID* iid, void** out);
