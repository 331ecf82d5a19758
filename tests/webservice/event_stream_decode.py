# Reads event-stream messages (one JSON text per line) and prints them as JSON, each "params"
# resolved from Base64 and the keyed archive, as a handset's unarchiver sees it.
import base64, json, plistlib, sys

def unarchive(text):
    archive = plistlib.loads(base64.b64decode(text, validate=True))
    assert archive["$archiver"] == "NSKeyedArchiver", archive
    assert isinstance(archive["$top"]["root"], plistlib.UID), archive["$top"]
    objects = archive["$objects"]
    assert objects[0] == "$null"

    def resolve(ref):
        assert isinstance(ref, plistlib.UID), ref
        o = objects[ref.data]
        if not isinstance(o, dict):
            return o
        name = objects[o["$class"].data]["$classname"]
        if name in ("NSDictionary", "NSMutableDictionary"):
            return {resolve(k): resolve(v) for k, v in zip(o["NS.keys"], o["NS.objects"])}
        if name in ("NSArray", "NSMutableArray"):
            return [resolve(v) for v in o["NS.objects"]]
        if name == "NSNull":
            return None
        raise ValueError(name)

    return resolve(archive["$top"]["root"])

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    message = json.loads(line)
    assert set(message) == {"type", "params"}, message
    print(json.dumps({"type": message["type"], "params": unarchive(message["params"])}, sort_keys=True))
