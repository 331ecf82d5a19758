#pragma once
// The keys of a discovered service record (a mutable dictionary) that more than one file of the
// discovery browser reads or writes. Numbers ("type", "port", "dtype", "lport") are integers.

namespace ServiceRecordKey {
inline constexpr const char* address = "address";          // host of the description URL (dotted IPv4)
inline constexpr const char* localPort = "lport";          // port of the description URL, when it names one
inline constexpr const char* type = "type";                // connection type number
inline constexpr const char* port = "port";                // port the hub controls the device on
inline constexpr const char* deviceType = "dtype";         // device type number (16 receiver, 23 TV, ...)
inline constexpr const char* upnpDeviceType = "utype";     // UPnP deviceType text
inline constexpr const char* brand = "brand";
inline constexpr const char* model = "model";
inline constexpr const char* friendlyName = "fname";
inline constexpr const char* name = "name";
inline constexpr const char* codeSetUUID = "csuuid";
inline constexpr const char* persistent = "persistent";    // the persistent key
inline constexpr const char* serial = "serial";
inline constexpr const char* caps = "caps";
inline constexpr const char* dlnaCategory = "dlnaCategory";
inline constexpr const char* yamahaSpecType = "yamaha:X_specType";
inline constexpr const char* renderingURL = "renderingURL";
inline constexpr const char* avTransportURL = "avtransportURL";
inline constexpr const char* avEventURL = "aveventURL";
inline constexpr const char* cisURL = "cisURL";
inline constexpr const char* descriptionLocation = "R-LOCATION";
inline constexpr const char* ssdpModel = "R-Model";
inline constexpr const char* dialURL = "dialURL";
inline constexpr const char* manifest = "manifest";
inline constexpr const char* macAddress = "macaddr";
inline constexpr const char* linkedReceiver = "linked";
inline constexpr const char* category = "cat";
inline constexpr const char* netService = "netservice";
inline constexpr const char* agent = "RS-agent";
inline constexpr const char* placeholder = "placeholder";
inline constexpr const char* pairingStatus = "pairingStatus";
// Device records that go with a request (manifest and token requests); their password is a device
// secret (config/DeviceSecrets.h).
inline constexpr const char* user = "auth1";
inline constexpr const char* authToken = "authToken";
inline constexpr const char* codeSetUUIDOfDevice = "codesetuuid";
}  // namespace ServiceRecordKey
