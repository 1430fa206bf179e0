/*
 * Holds the six GOST R 34.10-2001 parameter-set OIDs and the curve constants they select, and
 * turns an OID into its curve or its DER encoding. One lazily built map from OID string to curve
 * serves every lookup. The two exchange sets point at curves that signing sets also use, so two
 * entries share curveA and two share curveC. gostParamSetDer validates the OID through gostCurve
 * before slicing the string, so any OID not in the map throws std::invalid_argument.
 */
#include "gost_param_sets.h"

#include <map>
#include <stdexcept>

namespace qxtest {

const char* const gostTestParamSet = "1.2.643.2.2.35.0";
const char* const gostCryptoProA = "1.2.643.2.2.35.1";
const char* const gostCryptoProB = "1.2.643.2.2.35.2";
const char* const gostCryptoProC = "1.2.643.2.2.35.3";
const char* const gostCryptoProXchA = "1.2.643.2.2.36.0";
const char* const gostCryptoProXchB = "1.2.643.2.2.36.1";

namespace {

// The fields follow the GostCurve order: p, a, b, q, then the base point x and y.
const GostCurve testCurve = {
    "8000000000000000000000000000000000000000000000000000000000000431",
    "0000000000000000000000000000000000000000000000000000000000000007",
    "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
    "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3",
    "0000000000000000000000000000000000000000000000000000000000000002",
    "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8",
};

const GostCurve curveA = {
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94",
    "00000000000000000000000000000000000000000000000000000000000000A6",
    "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14",
};

const GostCurve curveB = {
    "8000000000000000000000000000000000000000000000000000000000000C99",
    "8000000000000000000000000000000000000000000000000000000000000C96",
    "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
    "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC",
};

const GostCurve curveC = {
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
    "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598",
    "000000000000000000000000000000000000000000000000000000000000805A",
    "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67",
};

const std::map<std::string, const GostCurve*>& curves()
{
    // Built on the first call and kept afterwards; C++11 makes this initialisation thread-safe.
    static const std::map<std::string, const GostCurve*> table = {
        {gostTestParamSet, &testCurve},
        {gostCryptoProA, &curveA},
        {gostCryptoProB, &curveB},
        {gostCryptoProC, &curveC},
        {gostCryptoProXchA, &curveA},
        {gostCryptoProXchB, &curveC},
    };
    return table;
}

} // namespace

const GostCurve& gostCurve(const std::string& paramSetOid)
{
    auto found = curves().find(paramSetOid);
    if (found == curves().end())
        throw std::invalid_argument("unknown GOST R 34.10-2001 parameter set " + paramSetOid);
    return *found->second;
}

std::vector<std::string> gostParamSetOids()
{
    std::vector<std::string> oids;
    // std::map iterates in string-comparison order of the keys, not in the order the entries are
    // written above.
    for (const auto& entry : curves())
        oids.push_back(entry.first);
    return oids;
}

Bytes gostParamSetDer(const std::string& paramSetOid)
{
    // Called for its throw alone: an unknown OID stops here before substr or stoi can act on it.
    gostCurve(paramSetOid);
    // 1.2.643.2.2.35.n and 1.2.643.2.2.36.n: 2A 85 03 02 02, then the two last arcs.
    const std::string prefix = "1.2.643.2.2.";
    // For "1.2.643.2.2.36.1" the tail is "36.1" and dot is 2, so the arcs 36 and 1 become the
    // bytes 0x24 and 0x01. Each arc is written as one byte, which holds for every listed OID
    // because all their arcs are below 128.
    std::string tail = paramSetOid.substr(prefix.size());
    size_t dot = tail.find('.');
    auto arc = [](const std::string& s) { return static_cast<unsigned char>(std::stoi(s)); };
    return {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, arc(tail.substr(0, dot)), arc(tail.substr(dot + 1))};
}

} // namespace qxtest
