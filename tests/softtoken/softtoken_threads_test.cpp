// Many threads using the software token at once, as worker threads of the
// plug-in may: every call keeps its own results and the state stays sound.
#include "softtoken_fixture.h"

#include <atomic>
#include <thread>

using namespace qxtest;

// Six threads each run five rounds of open, log in, sign, create, search and close on slot 1, all
// signing with one shared private key. Failures inside a thread are skipped rather than asserted,
// so the totals checked afterwards catch them.
TEST_F(SoftTokenTest, ConcurrentSessionsSignSearchAndCreate)
{
    const KeyPair pair = token().addContainer(1, "shared");
    const Bytes publicKey = token().publicKeyXY(pair.publicKey);
    const int threads = 6;
    const int rounds = 5;
    std::atomic<int> verified{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
                if (p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
                    continue;
                CK_RV rv = login(session);
                // Login state belongs to the token, not to the session. A thread that logs in
                // while another is logged in gets CKR_USER_ALREADY_LOGGED_IN and may carry on.
                if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
                    p11->C_CloseSession(session);
                    continue;
                }
                // The byte value t*5+round+1 runs from 1 to 30, so each of the 30 signatures is
                // over a different hash.
                Bytes hash(32, static_cast<unsigned char>(t * rounds + round + 1));
                CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
                Bytes signature(64);
                CK_ULONG length = 64;
                if (p11->C_SignInit(session, &mechanism, pair.privateKey) == CKR_OK
                    && p11->C_Sign(session, hash.data(), 32, signature.data(), &length) == CKR_OK) {
                    // The token returns the two halves in the opposite order to the r then s that
                    // gostVerify takes, so they are swapped. Reversing the hash changes nothing
                    // here because all its bytes are equal.
                    Bytes rs(signature.begin() + 32, signature.end());
                    rs.insert(rs.end(), signature.begin(), signature.begin() + 32);
                    if (gostVerify(gostCryptoProA, publicKey, reversed(hash), rs))
                        ++verified;
                }
                Attributes data;
                data.addUlong(CKA_CLASS, CKO_DATA);
                CK_OBJECT_HANDLE object = 0;
                // Without CKA_TOKEN this object lives only as long as its session.
                p11->C_CreateObject(session, data.data(), data.size(), &object);
                find(session, data);
                // The result is ignored; the call reads the session table while other threads
                // change it.
                token().sessionCount();
                p11->C_CloseSession(session);
            }
        });
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(verified.load(), threads * rounds);
    // Closing the last session ends the login, so with every session closed nothing is logged in.
    EXPECT_EQ(token().sessionCount(), 0u);
    EXPECT_FALSE(token().loggedIn(1));
    EXPECT_EQ(token().callCount("C_Sign"), static_cast<CK_ULONG>(threads * rounds));
    // Session objects went with their sessions.
    Attributes dataObjects;
    dataObjects.addUlong(CKA_CLASS, CKO_DATA);
    EXPECT_TRUE(token().findObjects(1, dataObjects).empty());
}
