// What the files platform keeps while the binding is open.
#ifndef LUACOM_COM_FILES_H
#define LUACOM_COM_FILES_H

namespace automation {

// The identities of the files that the run compares, learnt once each while
// the platform is open; same_file asks anew outside that time.
void open_file_knowledge();
void close_file_knowledge();

} // namespace automation

#endif
