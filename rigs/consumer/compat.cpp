// A program written for camkit 1.0, which named the control bytes STX ...
// ETB: it asks for those names, and they are the link's bytes.
#define CAMLINK_CONTROL_BYTE_NAMES
#include <camkit/camlink.h>

static_assert(STX == link_stx && ETX == link_etx && ENQ == link_enq && ACK == link_ack &&
                  DC2 == link_dc2 && NAK == link_nak && ETB == link_etb,
              "the names of camkit 1.0 are not the link's bytes");
static_assert(STX == 0x02 && ACK == 0x06 && ETB == 0x17, "the control bytes are not ASCII's");

int main() {}
