#pragma once
// One expat pass over an XML reply with handlers that only count its events: the floor any XML
// reader over expat pays, the reference beside the XML families' benchmarks.

#include <cstddef>
#include <string_view>

#include <expat.h>

inline std::size_t expatPassEvents(std::string_view reply) {
    std::size_t events = 0;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &events);
    XML_SetElementHandler(
        parser, [](void* count, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(count); },
        [](void* count, const XML_Char*) { ++*static_cast<std::size_t*>(count); });
    XML_SetCharacterDataHandler(parser, [](void* count, const XML_Char*, int) { ++*static_cast<std::size_t*>(count); });
    XML_Parse(parser, reply.data(), static_cast<int>(reply.size()), XML_TRUE);
    XML_ParserFree(parser);
    return events;
}
