#include "plugin/qor7zCreateObject.h"

namespace {

TqorClassList<const Tqor7zObjectClass*>& MutableObjectRegistry() {
  // Built on the first call, so a static initialiser elsewhere can register without depending on
  // initialisation order.
  static TqorClassList<const Tqor7zObjectClass*> registry;
  return registry;
}

}  // namespace

const TqorClassList<const Tqor7zObjectClass*>& ObjectRegistry() { return MutableObjectRegistry(); }

void RegisterObjectClass(const Tqor7zObjectClass* objectClass) {
  MutableObjectRegistry().Append(objectClass);
}

HRESULT CreateObjectFromRegistry(const GUID* classID, const GUID* iid, void** out) {
  return Guard([&]() -> HRESULT {
    RequirePointer(out);
    *out = nullptr;
    RequirePointer(classID);
    RequirePointer(iid);
    HRESULT result = E_NOINTERFACE;
    const auto& registry = ObjectRegistry();
    for (int32_t i = 0; i < registry.Count(); ++i) {
      const Tqor7zObjectClass* cls = registry[i];
      GUID id = cls->GetFormatClassID();
      if (!SameGuid(id, *classID)) continue;
      // Create returns a count of 0 and this holder takes the first reference, so a refused
      // QueryInterface frees the object at Reset.
      TqorComPtr<IUnknown> unknown(static_cast<IUnknown*>(cls->Create()));
      result = unknown->QueryInterface(*iid, out);
      unknown.Reset();
      if (result == S_OK) break;
    }
    return result;
  });
}
