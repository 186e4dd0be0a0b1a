#pragma once
// The misbehaving web servers a gateway is run against, one a kind: those
// of the fault matrix's rows and of the loop-gap benchmark, made the same
// way for both.
#include "kit/capture_server.h"
#include "kit/net.h"
#include "kit/tls_server.h"

namespace testkit {

enum class FaultServer {
    Ok, Refuse, Stall, Hold, Trickle, Reset, CloseEarly, Megabyte, Slow,
    // as fast as the socket takes them: interim answers without end, a
    // header line without end, bytes with no line end, a body without end
    EndlessInterim, EndlessHeaderLine, FloodBeforeHead, FloodAfterHead,
    TlsSilent, TlsReset, TlsNoCloseNotify,  // https servers
};

bool fault_server_floods(FaultServer kind);
bool fault_server_speaks_tls(FaultServer kind);

// The server of one kind: the capture server, or for Refuse a port held
// bound without listening, so a connection to it is refused and no other
// program can take the port meanwhile. The https kinds use the kit's test
// CA (kit/tls_pki.h); its "good" certificate for TlsNoCloseNotify.
struct FaultServerUnderTest {
    CaptureServer capture;
    TlsTestServer tls;
    RefusingPort refusing;

    // The port it listens on (or refuses at), 0 when it could not start.
    int start(FaultServer kind);
};

}  // namespace testkit
