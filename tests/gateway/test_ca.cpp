/*
 * Makes a key and a CA certificate for the tests, writes the certificate but not the key to a
 * fresh temporary folder, and signs server certificates with that key.
 */
#include "test_ca.hpp"

#include <cstdlib>
#include <fstream>

namespace orvex::test_gateway {

using namespace tessel::tls::testing;

TestCa::TestCa()
    : ca_key_(make_key()), ca_(make_cert("Orvex Gateway Test CA", ca_key_.get(), nullptr, nullptr, true, nullptr, 1)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-gateway-ca-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  ca_file_ = dir_ / "ca.pem";
  std::ofstream(ca_file_) << to_pem(ca_.get());
}

TestCa::~TestCa() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

IssuedCertificate TestCa::issue(const std::string& common_name, const std::string& san) {
  Key key = make_key();
  // The CA certificate took serial 1 and `serial_` starts at 2, so no two certificates of one
  // object share a serial.
  Cert cert = make_cert(common_name, key.get(), ca_.get(), ca_key_.get(), false, san.c_str(), serial_++);
  return IssuedCertificate{std::move(key), std::move(cert)};
}

}  // namespace orvex::test_gateway
