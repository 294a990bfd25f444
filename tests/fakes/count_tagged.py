#!/usr/bin/env python3
"""Counts what stands under one installation's tag, for tests that assert "nothing left".

    count_tagged.py INSTALL_ID

Endpoints and credentials come from the environment as for the tool (AWS_ENDPOINT_URL,
AWS_ENDPOINT_URL_DLM, AWS_ACCESS_KEY_ID, ...; the region from AWS_REGION, else us-east-1).
Prints one JSON object: a count per kind that has any, and "total". Counted: EC2 instances not
terminated or shutting down, volumes, security groups, Elastic IPs, snapshots of this account,
VPC endpoints not deleted; S3 buckets, IAM roles and instance profiles, Route 53 hosted zones,
ACM certificates and DLM policies carrying the tag; and Route 53 owner records
("_dizazuzaviru." TXT records whose value names the installation).
"""

import json
import os
import sys

import aws_endpoints  # noqa: F401 - the endpoints of the environment, on every botocore
import boto3
from botocore.exceptions import ClientError

TAG = "dizazuzaviru:install"

# The codes a per-item read answers for what its listing named a moment before and is gone since:
# another installation's teardown on the same moto (a sweep's other lane) may remove it between
# the two. What is gone no longer stands, so it counts as nothing.
GONE = {"NoSuchEntity", "NoSuchHostedZone", "ResourceNotFoundException"}


def every(client, operation, key):
    """Every item of a listing, page after page (a listing's first page holds 100 at most)."""
    for page in client.get_paginator(operation).paginate():
        yield from page.get(key, [])


def unless_gone(call, **kwargs):
    """What `call` answers, or None when what it reads is gone."""
    try:
        return call(**kwargs)
    except ClientError as error:
        if error.response.get("Error", {}).get("Code") in GONE:
            return None
        raise


def tagged(tags, install_id, key="Key", value="Value"):
    return any(t.get(key) == TAG and t.get(value) == install_id for t in tags or [])


def main():
    install_id = sys.argv[1]
    region = os.environ.get("AWS_REGION") or os.environ.get("AWS_DEFAULT_REGION") or "us-east-1"
    client = lambda name, **kw: boto3.client(name, region_name=kw.get("region", region))
    counts = {}
    ec2 = client("ec2")
    tag_filter = [{"Name": f"tag:{TAG}", "Values": [install_id]}]

    def add(kind, n):
        if n:
            counts[kind] = counts.get(kind, 0) + n

    add("instance", sum(1 for r in ec2.describe_instances(Filters=tag_filter)["Reservations"]
                        for i in r["Instances"]
                        if i["State"]["Name"] not in ("terminated", "shutting-down")))
    add("data-volume", len(ec2.describe_volumes(Filters=tag_filter)["Volumes"]))
    add("security-group", len(ec2.describe_security_groups(Filters=tag_filter)["SecurityGroups"]))
    add("elastic-ip", len(ec2.describe_addresses(Filters=tag_filter)["Addresses"]))
    add("snapshot", len(ec2.describe_snapshots(OwnerIds=["self"], Filters=tag_filter)["Snapshots"]))
    add("s3-endpoint", sum(1 for e in ec2.describe_vpc_endpoints(Filters=tag_filter)["VpcEndpoints"]
                           if e.get("State", "").lower() not in ("deleted", "deleting")))

    s3 = client("s3")
    for bucket in s3.list_buckets().get("Buckets", []):
        try:
            tags = s3.get_bucket_tagging(Bucket=bucket["Name"])["TagSet"]
        except ClientError:
            continue
        add("bucket", 1 if tagged(tags, install_id) else 0)

    iam = client("iam")
    for role in every(iam, "list_roles", "Roles"):
        read = unless_gone(iam.list_role_tags, RoleName=role["RoleName"])
        add("iam-role", 1 if read and tagged(read["Tags"], install_id) else 0)
    for profile in every(iam, "list_instance_profiles", "InstanceProfiles"):
        # GetInstanceProfile carries the tags; moto has no ListInstanceProfileTags.
        read = unless_gone(iam.get_instance_profile,
                           InstanceProfileName=profile["InstanceProfileName"])
        tags = read["InstanceProfile"].get("Tags", []) if read else []
        add("instance-profile", 1 if read and tagged(tags, install_id) else 0)

    route53 = client("route53")
    for zone in every(route53, "list_hosted_zones", "HostedZones"):
        zone_id = zone["Id"].split("/")[-1]
        read = unless_gone(route53.list_tags_for_resource, ResourceType="hostedzone",
                           ResourceId=zone_id)
        sets = unless_gone(route53.list_resource_record_sets, HostedZoneId=zone_id)
        if read is None or sets is None:
            continue
        add("hosted-zone", 1 if tagged(read["ResourceTagSet"].get("Tags", []), install_id) else 0)
        for record in sets["ResourceRecordSets"]:
            values = [r["Value"] for r in record.get("ResourceRecords", [])]
            if (record["Type"] == "TXT" and record["Name"].startswith("_dizazuzaviru.")
                    and any(f"dizazuzaviru:install={install_id};" in v for v in values)):
                add("dns-record", 1)

    acm = client("acm")
    for cert in every(acm, "list_certificates", "CertificateSummaryList"):
        read = unless_gone(acm.list_tags_for_certificate, CertificateArn=cert["CertificateArn"])
        add("tls-certificate", 1 if read and tagged(read.get("Tags", []), install_id) else 0)

    if os.environ.get("AWS_ENDPOINT_URL_DLM"):
        dlm = client("dlm")
        for policy in dlm.get_lifecycle_policies()["Policies"]:
            add("snapshot-policy", 1 if policy.get("Tags", {}).get(TAG) == install_id else 0)

    counts["total"] = sum(counts.values())
    print(json.dumps(counts, sort_keys=True))


if __name__ == "__main__":
    main()
