// An overlay's own lines in an alternative, and the shares that enlarge the shape's machines.
#include "plan/plan.hpp"
#include "support/books.hpp"
#include "support/overlays.hpp"

#include <gtest/gtest.h>

namespace dizazuzaviru::plan::overlay_lines_test {
namespace {

using nlohmann::json;
using prices::Provider;

// Checks the lines an overlay adds to an alternative, the gaps it leaves, and how its shares
// enlarge the demand of the machines. read() places a few JSON rows in a bare overlay document and
// parses it; lines_of() then prices that overlay from the example book of the chosen cloud. Lines
// come back in the order of the rows, which is why the tests address them by index. Where a
// refusal is expected the test calls overlay_lines() itself, since lines_of() insists on a value.
// The last test compares complete line lists made with and without the overlay.
overlay::Overlay read(const json& rows, const json& questions = json::array(),
                      const json& answers = json::object()) {
    json doc = testoverlays::bare();
    doc["resources"] = rows;
    doc["questions"] = questions;
    auto o = overlay::Overlay::from_value(doc, &answers);
    // A document that fails to parse is thrown with its message, so a mistake in a test's rows
    // ends that test instead of leaving an empty overlay to be priced.
    if (!o) {
        throw std::runtime_error(o.error().message());
    }
    return std::move(*o);
}

std::vector<Line> lines_of(const overlay::Overlay& o, Provider cloud = Provider::aws,
                           std::uint64_t tenants = 20, Shape shape = Shape::a) {
    // The example books are regional, so the cloud also picks the region.
    const auto book = cloud == Provider::aws ? testbooks::from_example(cloud, "eu-west-1")
                                             : testbooks::from_example(cloud, "westeurope");
    // value() throws if the overlay is refused. The tenant count is the one workload figure the
    // callers vary; with the default of 20 an inferred "tenants * 5" is 100.
    return overlay_lines(o, shape, cloud, {tenants, 40, 60, 3}, book).value();
}

const json documents_question = json::parse(
    R"([{"key": "documents_gb", "text": "", "unit": "GB", "infer": "tenants * 5", "basis": ""}])");

TEST(OverlayLines, ADnsRecordPaysForItsZoneAndItsQueries) {
    const json row = json::parse(R"({"id": "rec", "per": "install",
        "provider_type": {"aws": "dns-record", "azure": "dns-record"}, "zone": "example.com",
        "name": "db.example.com", "type": "A", "create": true, "quantity": "2.5"})");
    const auto created = lines_of(read(json::array({row})));
    // A record that creates its zone costs two things, so one row yields two lines: the zone
    // first, then its queries.
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].resource, "route53-zone");
    EXPECT_EQ(created[0].label, "rec hosted zone example.com (created by the install)");
    EXPECT_EQ(created[0].quantity, 1u);
    EXPECT_EQ(created[0].quantity_unit, "zone");
    EXPECT_EQ(created[0].price->monthly_cents, 50);
    EXPECT_EQ(created[1].resource, "route53-queries");
    EXPECT_EQ(created[1].label,
              "rec (dns-record A db.example.com in example.com) Route 53 queries");
    // The row's quantity counts millions: "2.5" becomes 2500000 queries, and the 100 cents below
    // mean 40 cents a million.
    EXPECT_EQ(created[1].quantity, 2500000u);
    EXPECT_EQ(created[1].basis, "2.5 million queries a month, the overlay's quantity");
    EXPECT_EQ(created[1].price->monthly_cents, 100);
    for (const auto& l : created) {
        // The mark on a line is the id of the row that made it, not the name of the overlay.
        EXPECT_EQ(l.overlay, "rec");
    }

    // With create false there is no zone to pay for, so the queries line moves to index 0. With
    // the quantity gone as well, one million queries are assumed and the basis says so.
    json adopted = row;
    adopted.erase("quantity");
    adopted["create"] = false;
    const auto queries = lines_of(read(json::array({adopted})));
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].quantity, 1000000u);
    EXPECT_EQ(queries[0].basis, "ASSUMED 1 million queries a month for rec; the resource's "
                                "quantity (millions a month) replaces it");

    // A number question's key stands for its answer, as a storage row's does.
    json named = row;
    named["quantity"] = "documents_gb";
    const auto resolved = lines_of(read(json::array({named}), documents_question));
    // No answer is given, so documents_gb is inferred: 20 tenants * 5 = 100, read here as 100
    // million queries. Index 1 is still the queries, because this row creates its zone.
    EXPECT_EQ(resolved[1].quantity, 100000000u);
    EXPECT_EQ(resolved[1].basis, "100 million queries a month, the overlay's quantity");

    const auto azure = lines_of(read(json::array({row})), Provider::azure);
    // On Azure the row becomes a single gap, not one for the zone and one for the queries.
    ASSERT_EQ(azure.size(), 1u);
    EXPECT_EQ(azure[0].unavailable->reason,
              "price unavailable (dns-record on azure is NOT YET BUILT (an Azure DNS zone and a "
              "Key Vault certificate are plan row A8, DizazUZAviru 1.1 [D-2026-10-03-7a4b8f]); not "
              "priced)");
}

TEST(OverlayLines, CertificatesTunnelsStepsAndShares) {
    const auto o = overlay::Overlay::from_value(testoverlays::example(), nullptr).value();
    const auto ls = lines_of(o, Provider::aws, 4, Shape::c);
    std::vector<std::string> labels;
    for (const auto& l : ls) {
        labels.push_back(l.label);
    }
    EXPECT_EQ(labels.size(), 8u);
    EXPECT_EQ(ls[0].resource, "overlay-share");
    EXPECT_EQ(ls[0].label, "erp-sidecar: 0.5 vCPU + 1 GiB x 4 tenant(s); runs on the tenant's "
                           "instance; adds to its size, no separate line");
    // A share is listed without a price because its cost already sits in the larger machine; a
    // price here would count it twice.
    EXPECT_TRUE(ls[0].no_charge);
    EXPECT_FALSE(ls[0].price.has_value());
    EXPECT_EQ(ls[1].label, "erp-documents (s3-bucket, 20 GB)");
    EXPECT_EQ(ls[2].label, "erp-support (vendor-support) HAND-PRICED");
    EXPECT_EQ(ls[2].price->monthly_cents, 4900);
    EXPECT_EQ(ls[2].basis,
              "HAND-PRICED by overlay drovik-erp: the vendor's support plan, $49 a month");
    EXPECT_EQ(ls[5].resource, "acm-certificate");
    EXPECT_EQ(ls[5].label, "erp-api-cert (tls-certificate, 1 domain) ACM public certificate");
    EXPECT_EQ(ls[5].price->source, "no-charge");
    // The tunnel adds no line; the two steps follow the certificate.
    EXPECT_EQ(ls[6].resource, "overlay-post-install");
    EXPECT_TRUE(ls[7].label.starts_with("erp-migrate: run-after-install script (239 bytes"));

    const auto install_share = read(json::parse(R"([{"id": "s", "per": "install",
        "provider_type": {"aws": "ec2-instance-share"}, "demand": {"vcpu": 1.5, "ram_gib": 2},
        "note": "n"}])"));
    // For a per-install share the shape decides the text: shape b has one VM to carry it, shape c
    // names the estate's control-plane instances.
    EXPECT_EQ(lines_of(install_share, Provider::aws, 4, Shape::b)[0].label,
              "s: 1.5 vCPU + 2 GiB x 1 install, on the one VM; n");
    EXPECT_EQ(lines_of(install_share, Provider::aws, 4, Shape::c)[0].label,
              "s: 1.5 vCPU + 2 GiB on each estate control-plane instance (ASSUMED the estate "
              "control plane until K13 lands); n");
    // Without a provider_type for the cloud the row is a gap, share or not.
    EXPECT_EQ(lines_of(install_share, Provider::azure, 4, Shape::a)[0].unavailable->reason,
              "price unavailable (overlay app names no provider_type for azure)");
}

TEST(OverlayLines, StorageAndWhatCannotBePriced) {
    const json rows = json::parse(R"([
        {"id": "docs", "per": "tenant", "provider_type": {"aws": "s3-bucket", "azure": "s3-bucket"},
         "quantity": "documents_gb", "unit": "GB-month"},
        {"id": "tb", "per": "install", "provider_type": {"aws": "s3-bucket"}, "unit": "TB-month",
         "quantity": "1"},
        {"id": "free", "per": "install", "provider_type": {"aws": "s3-bucket"}},
        {"id": "odd", "per": "install", "provider_type": {"aws": "queue"}},
        {"id": "paid", "per": "tenant", "provider_type": {"aws": "queue", "azure": "s3-bucket"},
         "price": {"monthly_cents": 250, "basis": "the vendor's list"}}])");
    // The answer of 200 wins over the inferred 20 * 5 = 100. The per-tenant row multiplies it, so
    // the line holds 200 x 20 = 4000 GB, while its label shows both factors.
    const auto o = read(rows, documents_question, json{{"documents_gb", 200}});
    const auto aws = lines_of(o);
    ASSERT_EQ(aws.size(), 5u);
    EXPECT_EQ(aws[0].label, "docs (s3-bucket, 200 GB x 20 tenants)");
    EXPECT_EQ(aws[0].quantity, 4000u);
    EXPECT_EQ(aws[0].sku, "s3:standard:storage");
    EXPECT_EQ(
        aws[1].unavailable->reason,
        "price unavailable (unit \"TB-month\" is not priced; storage is priced per GB-month)");
    // A bucket row without a quantity is no gap: it is listed at no charge.
    EXPECT_EQ(aws[2].label, "free (s3-bucket)");
    EXPECT_TRUE(aws[2].no_charge);
    EXPECT_EQ(
        aws[3].unavailable->reason,
        "price unavailable (the advisor's price list has no SKU for provider_type \"queue\")");
    // A price in the row is used before any SKU is looked for, so a type unknown to the price list
    // can still be priced: 250 cents x 20 tenants = 5000.
    EXPECT_EQ(aws[4].label, "paid (queue x 20 tenants) HAND-PRICED");
    EXPECT_EQ(aws[4].price->monthly_cents, 5000);

    const auto azure = lines_of(o, Provider::azure);
    // An s3-bucket on Azure is not storage: a gap without a price, hand-priced with one.
    EXPECT_EQ(azure[0].unavailable->reason,
              "price unavailable (the advisor's price list has no SKU for provider_type "
              "\"s3-bucket\")");
    // Rows that cannot be priced still produce a line, so the indexes match the AWS list.
    EXPECT_EQ(azure[1].unavailable->reason,
              "price unavailable (overlay app names no provider_type for azure)");
    EXPECT_EQ(azure[4].label, "paid (s3-bucket x 20 tenants) HAND-PRICED");
}

TEST(OverlayLines, FiguresBeyondTheRangeAreGapsAndInferOverflowIsRefused) {
    // Three ways to leave the range: a storage quantity and a query count of 1e300, far above a
    // 64-bit count, and a price at the signed 64-bit limit that the 1000 tenants below then
    // multiply.
    const json huge = json::parse(R"([
        {"id": "big", "per": "tenant", "provider_type": {"aws": "s3-bucket"}, "quantity": "1e300",
         "unit": "GB-month"},
        {"id": "dns", "per": "install", "provider_type": {"aws": "dns-record"}, "zone": "z",
         "name": "n", "type": "A", "quantity": "1e300"},
        {"id": "paid", "per": "tenant", "provider_type": {"aws": "queue"},
         "price": {"monthly_cents": 9223372036854775807, "basis": "b"}}])");
    const auto ls = lines_of(read(huge), Provider::aws, 1000);
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_EQ(ls[0].unavailable->reason,
              "price unavailable (the quantity is beyond the advisor's range)");
    // The SKU stays on the gap, since the lookup was clear and the quantity alone failed.
    EXPECT_EQ(ls[0].sku, "s3:standard:storage");
    EXPECT_EQ(ls[1].unavailable->reason,
              "price unavailable (the quantity is beyond the advisor's range)");
    EXPECT_TRUE(ls[2].unavailable.has_value());
    EXPECT_TRUE(ls[2].unavailable->reason.ends_with("is beyond the advisor's money range)"))
        << ls[2].unavailable->reason;
    EXPECT_FALSE(ls[2].unavailable->missing);

    // The limit here is that of a double, about 1.8e308: 100 tenants give 1e307 and pass, 10000
    // give 1e309 and are refused.
    const json question = json::parse(
        R"([{"key": "q", "text": "", "unit": "", "infer": "tenants * 1e305", "basis": ""}])");
    const auto o = read(json::array(), question);
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    EXPECT_TRUE(overlay_lines(o, Shape::a, Provider::aws, {100, 40, 60, 3}, book).has_value());
    // No row uses the question, yet the whole call fails: inferred answers are worked out before
    // pricing, and an overflow there is an error, not a gap on one line.
    const auto refused = overlay_lines(o, Shape::a, Provider::aws, {10000, 40, 60, 3}, book);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "overlay/v1 is not valid: infer \"tenants * 1e305\": the "
                                         "product is beyond the range of a number");
}

TEST(LinesFor, TheOverlayEnlargesTheMachinesAndFollowsTheCatalogue) {
    const auto o = overlay::Overlay::from_value(testoverlays::example(), nullptr).value();
    const auto book = testbooks::from_example(Provider::aws, "eu-west-1");
    const demand::Workload workload{4, 40, 60, 3};
    const Switches switches;
    for (Shape shape : all_shapes) {
        SCOPED_TRACE(to_text(shape));
        // A null overlay gives the baseline that the second call is measured against.
        const auto plain =
            lines_for(nullptr, shape, Provider::aws, "eu-west-1", workload, switches, book).value();
        const auto with =
            lines_for(&o, shape, Provider::aws, "eu-west-1", workload, switches, book).value();
        ASSERT_EQ(with.lines.size(), plain.lines.size() + 8);
        for (std::size_t i = 0; i < with.lines.size(); ++i) {
            // Overlay lines are appended after the catalogue's. The mark must therefore be absent
            // below the baseline's length and present from there on.
            EXPECT_EQ(with.lines[i].overlay.has_value(), i >= plain.lines.size()) << i;
        }
        if (shape == Shape::c) {
            // In shape c a tenant has its own instance, so the share of 0.5 vCPU and 1 GiB raises
            // the per-tenant figures, the half vCPU counting as a whole one, and the shared total
            // stays as it was.
            EXPECT_EQ(with.demand.tenant_vcpu, plain.demand.tenant_vcpu + 1);
            EXPECT_EQ(with.demand.tenant_ram_gib, plain.demand.tenant_ram_gib + 1);
            EXPECT_EQ(with.demand.vcpu, plain.demand.vcpu);
        } else {
            // In the other shapes the tenants share machines, so the shares add up: 4 x 0.5 vCPU =
            // 2 and 4 x 1 GiB = 4.
            EXPECT_EQ(with.demand.vcpu, plain.demand.vcpu + 2);
            EXPECT_EQ(with.demand.ram_gib, plain.demand.ram_gib + 4);
        }
    }
}

} // namespace
} // namespace dizazuzaviru::plan::overlay_lines_test
