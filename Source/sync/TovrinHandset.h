#pragma once
// TovrinHandset: a handset's own identity values, kept in "TovrinHandset.plist" of the settings
// directory (a binary property list of one dictionary). It holds the vendor identifier under "idfv".
//
//   TovrinHandset::shared().identifierForVendor()          nothing until one is set
//   TovrinHandset::shared().setIdentifierForVendor("V-1")  stored and written; an equal one writes nothing
//
// The hub never creates the store (only a handset application does), so the hub writes no file.
// A file that cannot be read, or holds something other than a dictionary, leaves the store without
// a dictionary: it then keeps no identifier and writes nothing, so the file stays as it was.
// Every failure is only logged ("def").
//
// Threads: shared() may be called from any thread; the store itself belongs to one thread.

#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinHandset {
public:
    static constexpr const char* fileName = "TovrinHandset.plist";
    static constexpr const char* identifierForVendorKey = "idfv";

    static TovrinHandset& shared();
    static std::string tovrinHandsetPathAndFile();

    void load();
    void save();
    std::optional<Bytes> tovrinHandsetData() const;
    void writeTovrinHandsetData(const std::optional<Bytes>& data) const;

    std::optional<std::string> identifierForVendor() const;
    void setIdentifierForVendor(const std::optional<std::string>& identifier);

    // Nothing after a failed load.
    const std::optional<MutableDictionary>& tovrinHandset() const { return tovrinHandset_; }
    void setTovrinHandset(std::optional<MutableDictionary> values) { tovrinHandset_ = std::move(values); }

private:
    TovrinHandset() = default;
    std::optional<MutableDictionary> tovrinHandset_;
};
