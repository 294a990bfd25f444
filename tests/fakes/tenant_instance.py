"""Makes a shape c tenant's instance as the ZizizOZ executable does, for the stand-in
(zizizoz_standin.sh): one instance tagged with the executable's own tags, never this tool's.

    tenant_instance.py SYSTEM KEY [protected]
    tenant_instance.py --terminate INSTANCE

"protected" makes an instance that refuses termination. Prints the instance id. --terminate ends
the instance instead, as the executable's destroy of the tenant does.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aws_endpoints  # noqa: E402,F401  (before the first client)

import boto3  # noqa: E402

if sys.argv[1] == "--terminate":
    boto3.client("ec2").terminate_instances(InstanceIds=[sys.argv[2]])
    sys.exit(0)
system, key = sys.argv[1], sys.argv[2]
protected = len(sys.argv) > 3 and sys.argv[3] == "protected"
ec2 = boto3.client("ec2")
made = ec2.run_instances(
    ImageId="ami-0a1b2c3d4e5f60718",
    InstanceType="t3.micro",
    MinCount=1,
    MaxCount=1,
    TagSpecifications=[
        {
            "ResourceType": "instance",
            "Tags": [
                {"Key": "zizizoz:system", "Value": system},
                {"Key": "zizizoz:tenant", "Value": key},
            ],
        }
    ],
)
instance = made["Instances"][0]["InstanceId"]
if protected:
    ec2.modify_instance_attribute(InstanceId=instance, DisableApiTermination={"Value": True})
print(instance)
