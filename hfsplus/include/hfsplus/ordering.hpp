#pragma once
// How a record's key stands relative to the key sought (Greater: the record's key is greater).

namespace hfsplus {

enum class Ordering { Less, Equal, Greater };

}  // namespace hfsplus
