#pragma once
// The context tags passed to TovrinLogMessage: one constant per area. The writer does not filter on
// them; they only classify a line.

inline constexpr const char* TovrinLogContextDefault = "def";       // configuration, caches, helpers
inline constexpr const char* TovrinLogContextActivity = "ac";       // activity controllers
inline constexpr const char* TovrinLogContextTranscoder = "av";     // transcoder core
inline constexpr const char* TovrinLogContextCloud = "cloud";       // cloud account and connection
inline constexpr const char* TovrinLogContextController = "cc";     // command controllers
inline constexpr const char* TovrinLogContextParser = "cp";         // feedback parsing
inline constexpr const char* TovrinLogContextDevice = "dvc";        // device feedback state, media guide
inline constexpr const char* TovrinLogContextPortMapping = "nat";   // NAT-PMP, UPnP IGD
inline constexpr const char* TovrinLogContextPlex = "plex";         // media-server feedback
inline constexpr const char* TovrinLogContextRemoteAccess = "racc"; // remote access service
inline constexpr const char* TovrinLogContextCodeSets = "tcs";      // code-set database
inline constexpr const char* TovrinLogContextSync = "ts";           // UDP sync object
inline constexpr const char* TovrinLogContextListings = "rovi";     // TV-listings client
inline constexpr const char* TovrinLogContextObjectStore = "s3";    // object-store transfers
inline constexpr const char* TovrinLogContextDiscovery = "scan";    // device discovery
inline constexpr const char* TovrinLogContextSocket = "sock";       // socket stream, resolution
inline constexpr const char* TovrinLogContextGranules = "sync";     // configuration granules, sync events
inline constexpr const char* TovrinLogContextURL = "url";           // HTTP client and request queues
inline constexpr const char* TovrinLogContextVoice = "vox";         // voice assistants
inline constexpr const char* TovrinLogContextWeb = "web";           // web service, web client, WebSocket
