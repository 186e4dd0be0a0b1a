/*
 * Maps a FaultServer kind to a configured server on loopback and answers two questions about a
 * kind. A caller picks a kind, calls start() and gets a port, or 0 on failure. One of the three
 * member servers is started or asked for its port per call, and the kinds served by `capture`
 * differ in the CaptureBehaviour handed over.
 */
#include "kit/fault_servers.h"

#include "kit/gateway_run.h"
#include "kit/tls_pki.h"

namespace testkit {

bool fault_server_floods(FaultServer kind)
{
    return kind == FaultServer::EndlessInterim || kind == FaultServer::EndlessHeaderLine ||
           kind == FaultServer::FloodBeforeHead || kind == FaultServer::FloodAfterHead;
}

bool fault_server_speaks_tls(FaultServer kind)
{
    return kind == FaultServer::TlsSilent || kind == FaultServer::TlsReset ||
           kind == FaultServer::TlsNoCloseNotify;
}

int FaultServerUnderTest::start(FaultServer kind)
{
    switch (kind) {
    case FaultServer::Ok: return capture.start(CaptureBehaviour::answer(kHttpOk));
    case FaultServer::Refuse: return refusing.port();
    case FaultServer::Stall: return capture.start(CaptureBehaviour::stall());
    case FaultServer::Hold: return capture.start(CaptureBehaviour::hold());
    case FaultServer::Trickle: return capture.start(CaptureBehaviour::trickle());
    case FaultServer::Reset: return capture.start(CaptureBehaviour::reset());
    case FaultServer::CloseEarly: return capture.start(CaptureBehaviour::closeAtOnce());
    case FaultServer::Megabyte: return capture.start(CaptureBehaviour::megabyte());
    case FaultServer::Slow: {
        CaptureBehaviour slow = CaptureBehaviour::answer(kHttpOk);
        slow.delayMs = 1500;
        return capture.start(slow);
    }
    case FaultServer::EndlessInterim:
        return capture.start(CaptureBehaviour::flood("", "HTTP/1.1 100 Continue\r\n\r\n"));
    // The opening stops inside the X-Pad header and the repeated piece holds no CRLF, so that
    // header line never ends.
    case FaultServer::EndlessHeaderLine:
        return capture.start(CaptureBehaviour::flood("HTTP/1.1 200 OK\r\nX-Pad: ", "padding-"));
    case FaultServer::FloodBeforeHead: return capture.start(CaptureBehaviour::flood("", "garbage-"));
    case FaultServer::FloodAfterHead:
        return capture.start(CaptureBehaviour::flood("HTTP/1.1 200 OK\r\n\r\n", "body-"));
    case FaultServer::TlsSilent: return tls.start(TlsTestServer::Mode::Silent);
    case FaultServer::TlsReset: return tls.start(TlsTestServer::Mode::ResetInHandshake);
    // This kind needs a certificate. If the test PKI reports an error, the result is 0, like a
    // server that could not start.
    case FaultServer::TlsNoCloseNotify: {
        const TestPki& pki = test_pki();
        return pki.error.empty()
                   ? tls.start(TlsTestServer::Mode::Answer, pki.cert("good"), pki.key("good"), kHttpOk)
                   : 0;
    }
    }
    // Reached by a value outside the enumerators. Without a default label, compilers can warn
    // about a kind the switch lacks.
    return 0;
}

}  // namespace testkit
