// What the record operations use of the tree code: the free-space index of a variable-length
// file is the file's own tree.
#ifndef CORELIB_DB_CT_TREE_H_
#define CORELIB_DB_CT_TREE_H_

#include <cstdint>

namespace corelib::ct_internal {

void PutBig32(uint8_t* at, uint32_t v);
int16_t InsertKeyOf(int16_t member, const uint8_t* key, uint32_t position);
int16_t DeleteKeyOf(int16_t member, const uint8_t* key, uint32_t position, bool unique);

}  // namespace corelib::ct_internal

#endif  // CORELIB_DB_CT_TREE_H_
