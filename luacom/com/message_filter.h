// The COM message filter of the client's apartment: calls that COM itself
// turns away for a busy server are tried again on the busy policy's
// schedule and bound (busy.h), as the binding retries what a busy server
// answers itself.
#ifndef LUACOM_COM_MESSAGE_FILTER_H
#define LUACOM_COM_MESSAGE_FILTER_H

namespace message_filter {

void install();
void remove();
// Whether a call that a busy server rejects is retried on the busy schedule
// (on), or fails at once.
void retry(bool on);

} // namespace message_filter

#endif
