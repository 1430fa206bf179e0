// The signing entry without a reference: argument statuses, known answers
// through queued nonces, the random source's failures and its contexts. It
// needs nothing but the signer and the random source's test hooks, so it
// runs on Windows too.

#include "signer_fixture.h"

using namespace gosttest;
using qxtest::Bytes;
using qxtest::fromHex;
using qxtest::toHex;

namespace {

TEST_F(SignerTest, StatusesInTheirOrder) {
    const Bytes valid = qxtest::gostParamSetDer(qxtest::gostCryptoProA);
    Bytes unknown = valid;
    // Overwrites the last of the nine DER bytes, so the OID keeps its length but matches no known
    // set and the first row can expect status 3.
    unknown[8] = 0x04;
    // The key and hash contents do not matter here; only the lengths passed in each row change.
    const Bytes key(32, 0x11), hash(32, 0x22);
    // oidLen, keyLen and hashLen are the lengths passed to the entry, not the buffer sizes.
    // sigGiven and sigLenGiven choose between the real pointer and nullptr. sigLen is the value on
    // entry and sigLenAfter the value expected on return. signs says whether the 100-byte buffer
    // must have been written.
    struct Case {
        const char* what;
        const Bytes* oid;
        std::int32_t oidLen;
        std::int32_t keyLen;
        std::int32_t hashLen;
        bool sigGiven;
        bool sigLenGiven;
        std::uint32_t sigLen;
        int expected;
        std::uint32_t sigLenAfter;
        bool signs;
    };
    // Each row has two faults, or a fault plus a query, so it shows which check wins. The rows
    // give this order: OID (3), then key length (2), then a missing sigLen (1), then hash length
    // (2), then the size query, then a sigLen below 64 (1). For example, key 31 with no sigLen
    // gives 2, while key 32 with hash 31 and no sigLen gives 1.
    const Case cases[] = {
        {"unknown OID before every other fault", &unknown, 9, 31, 31, true, false, 0, 3, 0, false},
        {"OID length 8 with a valid prefix", &valid, 8, 32, 32, true, true, 64, 3, 64, false},
        {"OID length 10", &valid, 10, 32, 32, true, true, 64, 3, 64, false},
        {"key length 31 before a missing sigLen", &valid, 9, 31, 31, true, false, 0, 2, 0, false},
        {"missing sigLen before a wrong hash length", &valid, 9, 32, 31, true, false, 0, 1, 0, false},
        {"hash length 31", &valid, 9, 32, 31, true, true, 64, 2, 64, false},
        {"hash length before the size query", &valid, 9, 32, 33, false, true, 0, 2, 0, false},
        {"size query", &valid, 9, 32, 32, false, true, 0, 0, 64, false},
        {"sigLen 63", &valid, 9, 32, 32, true, true, 63, 1, 63, false},
        {"sigLen 64 signs", &valid, 9, 32, 32, true, true, 64, 0, 64, true},
        {"sigLen 100 signs and stays 100", &valid, 9, 32, 32, true, true, 100, 0, 100, true},
    };
    for (const auto& c : cases) {
        // Resets the counters so acquiredContexts reflects only this row's call.
        win32_hooks::reset();
        // The buffer is 100 bytes of 0xEE, so any write by the entry shows, including a write past
        // the 64 bytes of a signature.
        Bytes sig(100, 0xEE);
        std::uint32_t sigLen = c.sigLen;
        // The size-query rows pass a null signature with a non-null sigLen. They expect status 0
        // and sigLen set to 64, unless the hash length fails first.
        const int status = lyxSignHash(key.data(), c.keyLen, hash.data(), c.hashLen,
                                       c.sigGiven ? sig.data() : nullptr, c.sigLenGiven ? &sigLen : nullptr,
                                       c.oid->data(), c.oidLen);
        // The status is checked on every row, including the ones where sig or sigLen was null.
        EXPECT_EQ(status, c.expected) << c.what;
        // sigLen can only be read back when a pointer to it was passed.
        if (c.sigLenGiven) {
            EXPECT_EQ(sigLen, c.sigLenAfter) << c.what;
        }
        // The buffer stays all 0xEE exactly when the row does not sign, so a failing or size-only
        // call never writes to sig.
        EXPECT_EQ(sig == Bytes(100, 0xEE), !c.signs) << c.what;
        // Only a signing draws random bytes.
        EXPECT_EQ(win32_hooks::acquiredContexts(), c.signs ? 1u : 0u) << c.what;
        // Only rows that sign have written bytes to inspect beyond the first 64.
        if (c.signs) {
            // With sigLen 100 the entry still writes only 64 bytes and leaves sigLen at 100, so
            // bytes 64 to 99 stay 0xEE.
            EXPECT_EQ(Bytes(sig.begin() + 64, sig.end()), Bytes(36, 0xEE)) << c.what;
        }
    }
}

// The vectors are written big-endian. le reverses them into the signer's least-significant-first
// form, and pageForm turns the output back into big-endian r || s for the comparison.
TEST_F(SignerTest, PublishedExampleWithItsNonce) {
    // GOST R 34.10-2001 example on the test parameter set (RFC 5832).
    const Bytes d = le("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    // The hash value e.
    const Bytes e = le("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
    // The queued bytes are what the random source returns for the nonce, so the signature comes
    // out deterministic.
    queueNonce(le("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3"));
    Bytes sig;
    // sign passes the nine-byte DER of the test parameter set with 32-byte key and hash lengths.
    ASSERT_EQ(sign(d, e, qxtest::gostTestParamSet, sig), 0);
    EXPECT_EQ(toHex(pageForm(sig)),
              "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
              "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");
}

// Unlike the published example, every hex string here is already in the signer's byte order, so
// fromHex is used without reversing.
TEST_F(SignerTest, SignaturesWithQueuedNoncesStayAsRecorded) {
    // Recorded from the signer before its arithmetic was made faster: the
    // results must stay bit for bit the same. Bytes as the signer takes and
    // gives them (each number least significant byte first).
    struct Case {
        // Labels the case in failure messages.
        const char* what;
        // The parameter set, passed as DER through the fixture's sign.
        const char* oid;
        const char* key;
        const char* hash;
        const char* nonce;
        // The expected 64-byte r || s, each half least significant byte first.
        const char* sig;
    };
    // The last three rows cover edge inputs. The first has a nonce whose low 16 bytes are zero.
    // The second has a raw nonce above q, since the value is almost all 0xFF bytes. The third has
    // a key made only of 0xFF bytes, which is above q.
    const Case cases[] = {
        {"gostTestParamSet, random", qxtest::gostTestParamSet,
         "941DA6E4D368032773AF6DCFA919F2856CD9E183A06ACD967154809A77237840",
         "DF252B401289D16CDFB8A247DDCB615D0177BFC4354D29648B12D94319911356",
         "681C98D418CE78834023F362CA759443EFD84EFCA7241063BC3C8D66EA02974F",
         "F36BCE7C1827DCAB8AC57ABA7A0816820F91AE21A38BD0F58047D80333B59B27"
         "B97428AB7697DD2429CD07537C4D39F03F772244E7E8DB12B83D5FA714272E44"},
        {"gostCryptoProA, random", qxtest::gostCryptoProA,
         "03648D5E2DC8B12F80FA7FB9238DF40B6D8410B529229BDD5C0B729D778755B8",
         "8B7F3EA6B1F3ECA5C6BC2206842CD5C92C23BC862C9717308CB223A823C400C4",
         "E6DAA2E59AE507C90D115A0729811419249F6634E843F668912404A8C2ADF29E",
         "4776B7E23A741B9C1871E65FDC7FE6BDEC89AFD27363C7FC36EB64D37E8B0C9D"
         "FBAB6C1F671E53F32302117F19D1B1F4F0D2F7B4D5D8AEDFF73750BEC3580A03"},
        {"gostCryptoProB, random", qxtest::gostCryptoProB,
         "55013435CD3EC991354811004B1D5CED25C0EB97231397D7F35084E71D456DFE",
         "DBFA453D1C12B8CD6A1EF9D94D5881807B222F1DAD437BF7714351F338E1C86C",
         "114412152285F4D9645694FAE1F59541731FEB9C286CEBEA5953E10B1AF32D76",
         "858B3EA8BD3F3322DAA2BD9F130D034CC342F4843F8718206FBA98A84EAC0A0A"
         "8760075C573EB6D20593CB76F6205C5384116E390221F3024716A509C0AA3F77"},
        {"gostCryptoProC, random", qxtest::gostCryptoProC,
         "90989EBAE97E5756241CF01E6B26256DD8A8BD634A4C94F9EBA98053B90D693D",
         "D4F461E20EFBE29C735933CB4FA811A08F6E9710D367A733FDCBA30C25F0C8C1",
         "087643FE89605360A56E34D6D556B7F3400F2CCD52CFC5A0AB366B22B48E77F2",
         "280E1A21DBA05B54D3C6B3A72D753672F2B1F6AF7DF5AB3865C28C9CAD377598"
         "55B3D59206A0D77BB9BAB28E10F5AEFCF2DF7012439A0B21085350E40A1F8A1B"},
        {"gostCryptoProXchA, random", qxtest::gostCryptoProXchA,
         "4E7F7F82F393DFC34F1E2462AE50839A1A82273E2AFF3DE5F0F2403EA5B14DCA",
         "DD0B6822F5FCC66E674A699677134D3B368E15BC07C9E2147D8980F2061A7F98",
         "484D58130D61EC466717600DC3DFA71473275794A6361B58476A7CB967841A80",
         "EFA8938A923391734F0F3C9AB730864ECFA0BF0242C7FFB7311027E8B13E7E24"
         "CFE97C5981A51E402A341F6190A1A509A390E1DBF1F162F4B3C2321385EE6E86"},
        {"gostCryptoProXchB, random", qxtest::gostCryptoProXchB,
         "A48CCEA982E75F7024AEDB6AF9198C245F44ED0FA94653BA0EF06E56D610E400",
         "275323668EA431D1F4E379BE849FA11221240C41D4AF99DBD0B675C4B967896D",
         "ADFC91637B6C788E09B4DE254B7AE327A091A382C478319E124914E997957059",
         "F6D9DF963F62E56E99F9144D6E65C462AB983A75C3671DF3F41AAAC74F95F759"
         "E96C1AFCCBFEB4B68B285E3AF86DC7595EB89FD0A0A012D98C4756844CC1EA26"},
        {"gostCryptoProA, 128 trailing zero bits in the nonce", qxtest::gostCryptoProA,
         "CBA424E9DFECFAF32F28D33019E9F6D5A558D813DB7B611D3AD23E9CEA2B9DC8",
         "8D64A852B951EEEBAECC7BB629009762C1ECA111E4B8AB0EF35B25B85E3259AF",
         "00000000000000000000000000000000CD6548BD139D78DD4157192C28E26B23",
         "F830A94BD6867DC6E1A054EA26DBD3364700A40038CAAD114569F1685B49702E"
         "995673FE7C6EFC119B207AA7563E3A965926296891FCB612343C0B061BB735B6"},
        {"gostCryptoProC, raw nonce above q", qxtest::gostCryptoProC,
         "105D7C3B92114096870E6CE252479621F1FAEB0D605EE572C6D66FC325AB0354",
         "E8B06422F49BEA3A3ACF5F737B7DE60F743FEB9CB2CE3FB1CEDDD389CAE0F36E",
         "F0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "3A2EB44FA7162821209C1061AF54D9E9A10103FA1853899F72B2077A3014D70F"
         "D95291415DCA83D39EFF366CB59248DF92D9F3644A44D209D6F3B9BF7FA5A75F"},
        {"gostCryptoProB, key above q", qxtest::gostCryptoProB,
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         "D526FDDC57B75E58E8ACE18E39CFFC7C6187978F3420FE39A020DF33D5E6D4C3",
         "4EB5957E623B5AF4DD2619166272850F72D492F33994168AE65908496DE4D6D1",
         "68121587468322B5FF2567293CD57F5A6CA44BBA09153DAF8508AB6F5C63E851"
         "46AE7DBCC6DBFA0E7E8FC3CFCFCA275D1DAC834A09818AACCE9BA70E6C71DA37"},
    };
    // Each case queues exactly one nonce, so a case that drew a second nonce would not match its
    // recorded signature.
    for (const auto& c : cases) {
        // Clears whatever hook state the previous case left behind before this case queues its
        // nonce.
        win32_hooks::reset();
        queueNonce(fromHex(c.nonce));
        Bytes sig;
        // ASSERT stops the loop at the first failing status, because the signature of a failed
        // call is not worth comparing.
        ASSERT_EQ(sign(fromHex(c.key), fromHex(c.hash), c.oid, sig), 0) << c.what;
        // The comparison is on raw signer bytes, so a change in byte order or in reduction would
        // show here.
        EXPECT_EQ(toHex(sig), c.sig) << c.what;
    }
}

// Each iteration makes one random-source call fail with NTE_FAIL and checks four things. The
// status is 2. The signature stays the fixture's 64 bytes of 0xEE. The failing call is made once,
// with no retry. Every acquired context has been released.
TEST_F(SignerTest, FailingRandomSourceGivesTwoAndLeavesSigAlone) {
    const Bytes key(32, 0x42), hash(32, 0x24);
    for (const char* call : {"CryptAcquireContextW", "CryptGenRandom"}) {
        win32_hooks::reset();
        // Only the named call fails; the other hooked calls behave normally.
        win32_hooks::failCall(call, 0x80090020u /* NTE_FAIL */);
        Bytes sig;
        // A random-source failure is reported as 2, the same value the status table uses for key
        // and hash length faults.
        EXPECT_EQ(sign(key, hash, qxtest::gostCryptoProA, sig), 2) << call;
        EXPECT_EQ(sig, Bytes(64, 0xEE)) << call;
        // A single call shows the entry does not retry a failed call before giving up.
        EXPECT_EQ(win32_hooks::callCount(call), 1u) << call;
        // Whatever was acquired is released.
        EXPECT_EQ(win32_hooks::acquiredContexts(), win32_hooks::releasedContexts()) << call;
    }
    // Only the last iteration's counts survive the reset at the top of the loop. There,
    // CryptGenRandom failed after a context was acquired, so exactly one release is expected. A
    // failed acquire has nothing to release.
    EXPECT_EQ(win32_hooks::releasedContexts(), 1u);  // the context of the failed CryptGenRandom
}

} // namespace
