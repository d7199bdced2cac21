#pragma once
// Reference counting shared by the JSONObject and JSONArray handles: a handle is one pointer to
// a shared holder; copies share it, and the last one to let go frees it.

template <typename Holder>
class JSONHandle {
public:
    // Gives the handle a new empty holder, dropping the old one.
    void Create();
    // Drops this handle's reference; the handle becomes null.
    void Release();
    bool IsNull() const { return m_holder == nullptr; }
    // True when both handles share one holder.
    bool SameHolder(const JSONHandle& other) const { return m_holder == other.m_holder; }
    long GetRefCount() const;

protected:
    JSONHandle() = default;
    JSONHandle(const JSONHandle& other);
    JSONHandle(JSONHandle&& other) noexcept : m_holder(other.m_holder) { other.m_holder = nullptr; }
    JSONHandle& operator=(const JSONHandle& other);
    JSONHandle& operator=(JSONHandle&& other) noexcept;
    ~JSONHandle() { Release(); }
    // Creates the holder when the handle is null.
    Holder* EnsureHolder();

    Holder* m_holder = nullptr;
};
