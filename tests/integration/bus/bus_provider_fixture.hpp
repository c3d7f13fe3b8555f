// A suite base for tests that reach the loopback Alipay and WeChat Pay
// gateways through the real provider clients: the PKI files the clients
// read, one Alipay gateway, a WeChat Pay gateway for each merchant kind,
// and a configuration pointing both merchant kinds at them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "conf/app_conf.hpp"
#include "pay/pay.hpp"
#include "tools/gateways/alipay_gateway.hpp"
#include "tests/support/stack.hpp"
#include "tools/gateways/test_pki.hpp"
#include "tools/gateways/wechat_gateway.hpp"

namespace paysvc::bus::test {

class ProviderSuite : public ::testing::Test {
 protected:
  // What sets one suite's merchants apart from another's.
  struct Merchants {
    std::string shop;
    std::string single_app_id;
    std::string multi_app_id;
    std::string sub_mch_id;
  };

  static void StartGateways(const std::string& dir_name, const std::string& sp_mch_id) {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() / paysvc::testing::UniqueName(dir_name));
    files_ = new std::map<std::string, std::string>(paysvc::testing::TestPki::Shared().WriteFiles(dir_->string()));
    alipay_ = new paysvc::testing::AlipayGateway();
    single_wx_ = new paysvc::testing::WechatGateway();
    auto mcfg = paysvc::testing::DefaultWechatGatewayConfig();
    mcfg.mch_id = sp_mch_id;
    multi_wx_ = new paysvc::testing::WechatGateway(mcfg);
  }

  // Drops the gateways and the files; safe after a set-up that stopped part way.
  static void StopGateways() {
    delete multi_wx_;
    delete single_wx_;
    delete alipay_;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete files_;
    delete dir_;
    multi_wx_ = single_wx_ = nullptr;
    alipay_ = nullptr;
    files_ = nullptr;
    dir_ = nullptr;
  }

  template <class A>
  static void FillAlipay(A& a, const std::string& app_id) {
    a.AppId = app_id;
    a.PrivateKey = paysvc::testing::PemBody(paysvc::testing::TestPki::Shared().app_key.private_pem);
    a.AppCertPath = files_->at("app_cert");
    a.AliPayRootCertPath = files_->at("alipay_root_bundle");
    a.AliPayPublicCertPath = files_->at("alipay_cert");
    a.GatewayUrl = alipay_->Url();
  }
  template <class W>
  static void FillWechat(W& w, const paysvc::testing::WechatGateway& gw) {
    w.MchId = gw.Config().mch_id;
    w.SerialNo = gw.Config().merchant_serial;
    w.ApiV3Key = gw.Config().api_v3_key;
    w.PrivateKey = files_->at("merchant_key");
    w.BaseUrl = gw.BaseUrl();
  }
  static conf::AppConf ProviderConf(const Merchants& m) {
    conf::AppConf c;
    c.ShopName = m.shop;
    conf::SinglePayParams single;
    single.Name = m.shop;
    FillAlipay(single.AliPay, m.single_app_id);
    FillWechat(single.WechatPay, *single_wx_);
    single.WechatPay.AppId = "wx-single-app";
    single.WechatPay.NotifyUrl = "https://pay.example/pay/single/wechat/callback";
    conf::MultiPayParam multi;
    multi.Name = m.shop;
    FillAlipay(multi.AliPay, m.multi_app_id);
    FillWechat(multi.WechatPay, *multi_wx_);
    multi.WechatPay.AppId = "wx-sp-app";
    multi.WechatPay.SubMchId = m.sub_mch_id;
    multi.WechatPay.NotifyUrl = "https://pay.example/pay/multi/wechat/callback";
    c.Single = {single};
    c.Multi = {multi};
    return c;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline std::map<std::string, std::string>* files_ = nullptr;
  static inline paysvc::testing::AlipayGateway* alipay_ = nullptr;
  static inline paysvc::testing::WechatGateway* single_wx_ = nullptr;
  static inline paysvc::testing::WechatGateway* multi_wx_ = nullptr;
};

}  // namespace paysvc::bus::test
