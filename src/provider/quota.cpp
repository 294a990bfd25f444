/*
 * Keeps the quota list in one function-local static, built on the first call and shared by const
 * reference afterwards.
 */
#include "provider/quota.hpp"

namespace dizazuzaviru::apply::quota {

const std::array<QuotaSpec, 6>& quota_table() {
    using resources::Kind;
    // The size is written by hand: an extra row fails to compile, while a removed one leaves an
    // empty QuotaSpec at the end.
    static const std::array<QuotaSpec, 6> table{{
        {"ec2", "L-1216C47A", "Running On-Demand Standard (A, C, D, H, I, M, R, T, Z) instances",
         "vCPU", Kind::instance},
        {"ec2", "L-0263D0A3", "EC2-VPC Elastic IPs", "addresses", Kind::elastic_ip},
        {"route53", "L-FF06D527", "Hosted zones that can use the same reusable delegation set",
         "zones", Kind::hosted_zone},
        {"route53", "L-4EA4796A", "Hosted zones", "zones", Kind::hosted_zone},
        {"ebs", "L-7A658B76", "Storage for General Purpose SSD (gp3) volumes, in TiB", "TiB",
         Kind::data_volume},
        {"s3", "L-DC2B2D3D", "General purpose buckets", "buckets", Kind::bucket},
    }};
    return table;
}

} // namespace dizazuzaviru::apply::quota
