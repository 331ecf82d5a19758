// castv2 loads its message schema asynchronously and throws on a frame read or written before:
// whenCastSchemaLoaded(then) calls then() once a message can be made.
const castProto = require('castv2/lib/proto');

function whenCastSchemaLoaded(then) {
  try {
    castProto.CastMessage.serialize({ protocolVersion: 0, sourceId: 's', destinationId: 'd', namespace: 'n', payloadType: 0, payloadUtf8: '' });
  } catch (error) {
    setTimeout(() => whenCastSchemaLoaded(then), 5);
    return;
  }
  then();
}

module.exports = { whenCastSchemaLoaded };
